#pragma once
// The page assets compiled into the executable and the asset service that
// answers the page's requests from them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // compressed bytes
  std::size_t size = 0;     // bytes once decompressed
};

struct EmbeddedPageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // 'sha256-…' of its inline scripts
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> global_script_hashes;  // every script file
  std::span<const EmbeddedPageHashes> page_script_hashes;
  std::string_view nonce_placeholder;                       // in each <style> element
};

// Generated at build time from the page folder.
const EmbeddedAssetTable& embedded_assets();
// The shell's page API script (window.__CORVANE__), injected by every front end.
std::string_view page_api_script();
// The application icon shown by the window: the PNG bytes of the 256-pixel
// bundle icon "icons/icon.png", generated at build time.
std::string_view embedded_app_icon();

// The page's content security policy before the shell completes it.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:";

// Adds `script_sources` to script-src and `style_sources` to style-src.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                            const std::vector<std::string>& style_sources);

struct ServedAsset {
  std::string path;  // the asset actually served
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> policy;  // HTML pages only
};

class AssetService {
 public:
  explicit AssetService(const EmbeddedAssetTable& table) : table_(table) {}
  // A request path (without query or fragment). Every path is answered:
  // exact match, then path + ".html", then path + "/index.html", then the
  // page "index.html". HTML pages get fresh style nonces and their policy.
  // nullopt only when the table holds no page at all.
  std::optional<ServedAsset> serve(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  const EmbeddedAssetTable& table_;
};

std::string_view content_type_for(std::string_view path);

}  // namespace corvane
