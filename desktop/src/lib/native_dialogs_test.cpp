/*
 * Checks both states of the process-wide dialog slot: with no provider each kind of dialog comes
 * back as an error holding the no-display text, and with a scripted provider the answers come back
 * in the order they were queued. The slot outlives a test, so each test puts it in the state it
 * relies on.
 */
#include "lib/native_dialogs.hpp"

#include <gtest/gtest.h>

#include "test_support/scripted_dialogs.hpp"

namespace corvane {
namespace {

TEST(NativeDialogs, WithoutAProviderEveryDialogIsRefusedWithItsText) {
  // Null puts the refusing provider in the slot, whatever an earlier test left there.
  set_native_dialogs(nullptr);
  auto& d = native_dialogs();
  EXPECT_EQ(d.confirm({"t", "x", "Construire", "Annuler"}).error(), kNoDisplayDialogText);
  EXPECT_EQ(d.choose_folder({"t"}).error(), kNoDisplayDialogText);
  EXPECT_EQ(d.save_file({"t", "changes.patch", "Patch Git", {"patch"}}).error(), kNoDisplayDialogText);
}

TEST(NativeDialogs, TheInstalledProviderAnswersUntilItIsRemoved) {
  {
    testing::ScopedDialogs scoped;
    scoped.dialogs->push(true);
    // An empty optional is a successful answer meaning cancelled, not an error.
    scoped.dialogs->push(std::optional<std::filesystem::path>{});
    scoped.dialogs->push(std::optional<std::filesystem::path>{"/tmp/changes.patch"});
    auto& d = native_dialogs();
    EXPECT_EQ(d.confirm({"Corvane · autoriser la construction", "Projet : p", "Construire", "Annuler"}), true);
    auto folder = d.choose_folder({"Choisir"});
    ASSERT_TRUE(folder);
    EXPECT_FALSE(*folder);  // cancelled
    auto saved = d.save_file({"Exporter", "changes.patch", "Patch Git", {"patch"}});
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, std::filesystem::path("/tmp/changes.patch"));
    // Nothing queued: refused like a missing display.
    EXPECT_EQ(d.confirm({"t", "x", "a", "r"}).error(), kNoDisplayDialogText);
    EXPECT_EQ(scoped.dialogs->shown(),
              (std::vector<std::string>{"confirm:Corvane · autoriser la construction\nProjet : p", "folder:Choisir",
                                        "save:Exporter\nchanges.patch", "confirm:t\nx"}));
  }
  // The slot is read afresh here, since d was bound to the scripted provider.
  EXPECT_EQ(native_dialogs().confirm({"t", "x", "a", "r"}).error(), kNoDisplayDialogText);
}

}  // namespace
}  // namespace corvane
