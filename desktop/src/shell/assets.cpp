#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "platform/clock.hpp"

namespace corvane {
namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".ico")) return "image/x-icon";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                            const std::vector<std::string>& style_sources) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      const auto* extra = directive.starts_with("script-src ") ? &script_sources
                          : directive.starts_with("style-src ") ? &style_sources
                                                                 : nullptr;
      if (extra)
        for (const auto& s : *extra) out += " " + s;
    }
    start = end + 1;
  }
  return out;
}

const EmbeddedAsset* AssetService::find(std::string_view path) const {
  for (const auto& a : table_.assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<ServedAsset> AssetService::serve(std::string_view request) const {
  std::string path(request);
  if (path.empty()) path = "index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  const EmbeddedAsset* asset = find(path);
  if (!asset) asset = find(path + ".html");
  if (!asset) asset = find(path + "/index.html");
  if (!asset) asset = find("/index.html");
  if (!asset) return std::nullopt;
  auto bytes = decompress(*asset);
  if (!bytes) return std::nullopt;

  ServedAsset served{std::string(asset->path), std::move(*bytes), content_type_for(asset->path), std::nullopt};
  if (!served.content_type.starts_with("text/html")) return served;

  std::vector<std::string> nonces;
  const auto& placeholder = table_.nonce_placeholder;
  for (std::size_t at = served.bytes.find(placeholder); !placeholder.empty() && at != std::string::npos;
       at = served.bytes.find(placeholder, at)) {
    std::string nonce = random_hex(16);
    served.bytes.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    nonces.push_back("'nonce-" + nonce + "'");
  }
  std::vector<std::string> scripts(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  for (const auto& page : table_.page_script_hashes)
    if (page.path == asset->path) scripts.insert(scripts.end(), page.hashes.begin(), page.hashes.end());
  served.policy = complete_policy(kPagePolicy, scripts, nonces);
  return served;
}

}  // namespace corvane
