#include "lib/native_dialogs.hpp"

#include <mutex>

namespace corvane {
namespace {

class RefusedDialogs final : public NativeDialogs {
 public:
  Result<bool> confirm(const ConfirmDialog&) override { return std::unexpected(std::string(kNoDisplayDialogText)); }
  Result<std::optional<std::filesystem::path>> choose_folder(const FolderDialog&) override {
    return std::unexpected(std::string(kNoDisplayDialogText));
  }
  Result<std::optional<std::filesystem::path>> save_file(const SaveDialog&) override {
    return std::unexpected(std::string(kNoDisplayDialogText));
  }
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<NativeDialogs>& slot() {
  static std::shared_ptr<NativeDialogs> s = std::make_shared<RefusedDialogs>();
  return s;
}

// Keeps every provider ever installed alive: a body may still hold the
// reference it got while another front end installs its own.
std::vector<std::shared_ptr<NativeDialogs>>& retired() {
  static std::vector<std::shared_ptr<NativeDialogs>> r;
  return r;
}

}  // namespace

NativeDialogs& native_dialogs() {
  std::lock_guard lock(slot_mutex());
  return *slot();
}

void set_native_dialogs(std::shared_ptr<NativeDialogs> dialogs) {
  std::lock_guard lock(slot_mutex());
  retired().push_back(slot());
  slot() = dialogs ? std::move(dialogs) : std::make_shared<RefusedDialogs>();
}

}  // namespace corvane
