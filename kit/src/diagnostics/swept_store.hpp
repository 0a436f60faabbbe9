#pragma once
// The lock of a store whose writers leave temporary files behind when killed.
#include <filesystem>
#include <string_view>

#include "diagnostics/journal.hpp"
#include "platform/error.hpp"
#include "platform/lease.hpp"

namespace corvane {

// Runs `body()` under a store's process-wide mutex and then its lease `name`
// in `folder` (with_mutex_and_lease), once the temporary files killed
// writers left there are swept: the lease keeps every live writer out.
template <class T, class Tag, class F>
Result<T> diag_with_swept_store(PoisonMutex<Tag>& mutex, std::string_view broken_text,
                                const std::filesystem::path& home, const std::filesystem::path& folder,
                                std::string_view name, F&& body) {
  return with_mutex_and_lease<T>(mutex, broken_text, home, folder, name, [&] {
    diag_sweep_stale_temps(home, folder);
    return body();
  });
}

}  // namespace corvane
