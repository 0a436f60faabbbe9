#pragma once
// Static-site checks and previews for deliveries: a small site (entry page and
// listed assets) becomes one snapshot document that the browser judge serves
// under a fixed origin.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "judge/verdict.hpp"
#include "platform/error.hpp"

namespace corvane {

// File name relative to the site's root ("/" between folders) → its bytes.
using StaticSiteFiles = std::map<std::string, std::string>;

// The contract of a preview: the body is visible on a phone-sized viewport.
inline constexpr std::string_view kDefaultPreviewContract =
    R"({"schema":"corvane.web-tests.v1","viewport":{"width":390,"height":844},"timeout_ms":8000,"steps":[{"op":"selector_visible","selector":"body"}]})";

// The "corvane.static-site.v1" snapshot: compact JSON, keys in ascending
// order, every byte written as a decimal number.
std::string judge_static_site_document(std::string_view entrypoint, const StaticSiteFiles& files);

// One contract run against the site in static-site mode (never fails).
JudgeVerdict judge_check_static_site(const std::filesystem::path& scratch_base,
                                     std::string_view entrypoint, const StaticSiteFiles& files,
                                     std::string_view contract, std::chrono::nanoseconds limit);

// "data:image/png;base64,..." or an error text beginning "DELIVERY-PREVIEW: ".
Result<std::string> judge_render_static_site_preview(const std::filesystem::path& scratch_base,
                                                     std::string_view entrypoint,
                                                     const StaticSiteFiles& files);

// The page's viewport captured once under the default preview contract.
Result<std::string> judge_run_browser_preview(const std::filesystem::path& scratch_base,
                                              std::string_view document, bool static_site);

}  // namespace corvane
