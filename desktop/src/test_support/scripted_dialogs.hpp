#pragma once
// Test-only: native dialogs answered by the test instead of a user. Linked
// into the test program alone; the shipped program has no way to answer its
// own dialogs.
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/native_dialogs.hpp"

namespace corvane::testing {

class ScriptedDialogs final : public NativeDialogs {
 public:
  // One answer per dialog, in the order the dialogs are opened. A dialog
  // with no answer queued is refused as if no display were present.
  using Answer = std::variant<bool, std::optional<std::filesystem::path>, std::string /* error text */>;

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // What each dialog showed: "confirm:<title>\n<text>", "folder:<title>" or
  // "save:<title>\n<proposed name>".
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  Result<bool> confirm(const ConfirmDialog& d) override {
    auto a = next("confirm:" + d.title + "\n" + d.text);
    if (auto* e = std::get_if<std::string>(&a)) return std::unexpected(*e);
    if (auto* b = std::get_if<bool>(&a)) return *b;
    return std::unexpected(std::string("réponse de dialogue inattendue"));
  }
  Result<std::optional<std::filesystem::path>> choose_folder(const FolderDialog& d) override {
    return path_answer(next("folder:" + d.title));
  }
  Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& d) override {
    return path_answer(next("save:" + d.title + "\n" + d.proposed_name));
  }

 private:
  Answer next(std::string what) {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(what));
    if (answers_.empty()) return std::string(kNoDisplayDialogText);
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  static Result<std::optional<std::filesystem::path>> path_answer(Answer a) {
    if (auto* e = std::get_if<std::string>(&a)) return std::unexpected(*e);
    if (auto* p = std::get_if<std::optional<std::filesystem::path>>(&a)) return *p;
    return std::unexpected(std::string("réponse de dialogue inattendue"));
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> shown_;
};

// Installs a ScriptedDialogs for the life of the guard, then puts the
// refusing provider back.
struct ScopedDialogs {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  ScopedDialogs() { set_native_dialogs(dialogs); }
  ~ScopedDialogs() { set_native_dialogs(nullptr); }
  ScopedDialogs(const ScopedDialogs&) = delete;
  ScopedDialogs& operator=(const ScopedDialogs&) = delete;
};

}  // namespace corvane::testing
