#include "judge/static_site.hpp"

#include <array>

#include "judge/browser.hpp"
#include "judge/browser_support.hpp"
#include "judge/tools.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace corvane {
namespace {

using namespace judge_detail;

constexpr std::string_view kPngBase64Start = "iVBORw0KGgo";
constexpr std::size_t kMaxPreviewChars = 1'400'000;

// "0," .. "255," spelled once: the document is mostly these.
const std::array<std::string, 256>& decimal_bytes() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  return table;
}

std::string json_text(std::string_view s) { return json_compact(Json(std::string(s))); }

bool base64_chars_ok(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> preview_error(std::string_view what) {
  return std::unexpected("DELIVERY-PREVIEW: " + std::string(what));
}

// Steps 3 to 8 of a preview, in a folder that the caller removes.
Result<std::string> preview_in(const std::filesystem::path& scratch, const std::string& python,
                               std::string_view document, bool static_site) {
  const auto candidate = scratch / "candidate.html";
  const auto script = scratch / "browser-judge.py";
  const auto tests = scratch / "tests.json";
  if (!write_file_in_place(candidate, document, 0600, false) ||
      !write_file_in_place(script, judge_browser_script(), 0600, false) ||
      !write_file_in_place(tests, kDefaultPreviewContract, 0600, false)) {
    return preview_error("preparation impossible");
  }
  auto args = linux_paths({script, candidate, tests});
  if (!args) return preview_error("chemin runtime indisponible");
  args->push_back("--preview");
  if (static_site) args->push_back("--static-site");
  auto run = run_browser_script(python, scratch, *args, judge_browser_full_limit());
  if (run.kind != JudgeToolOutcome::Kind::finished) {
    return preview_error("navigateur indisponible ou delai depasse");
  }
  auto value = json_parse_strict(run.output.stdout_bytes);
  if (!value) return preview_error("resultat illisible");
  const Json* png = json_find(*value, "preview_png");
  if (!png || !png->is_string()) return preview_error("capture indisponible");
  const auto& text = png->get_ref<const std::string&>();
  if (text.size() < kPngBase64Start.size() || text.size() > kMaxPreviewChars ||
      !text.starts_with(kPngBase64Start) || !base64_chars_ok(text)) {
    return preview_error("capture invalide");
  }
  return "data:image/png;base64," + text;
}

}  // namespace

std::string judge_static_site_document(std::string_view entrypoint, const StaticSiteFiles& files) {
  std::size_t size = 64 + entrypoint.size();
  for (const auto& [name, bytes] : files) size += name.size() + 8 + bytes.size() * 4;
  std::string out;
  out.reserve(size);
  const auto& decimals = decimal_bytes();
  out += R"({"entrypoint":)";
  out += json_text(entrypoint);
  out += R"(,"files":{)";
  bool first_file = true;
  for (const auto& [name, bytes] : files) {
    if (!first_file) out += ',';
    first_file = false;
    out += json_text(name);
    out += ":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) out += ',';
      out += decimals[static_cast<unsigned char>(bytes[i])];
    }
    out += ']';
  }
  out += R"(},"schema":"corvane.static-site.v1"})";
  return out;
}

JudgeVerdict judge_check_static_site(const std::filesystem::path& scratch_base,
                                     std::string_view entrypoint, const StaticSiteFiles& files,
                                     std::string_view contract, std::chrono::nanoseconds limit) {
  return judge_run_browser_tests(scratch_base, judge_static_site_document(entrypoint, files),
                                 contract, limit, true);
}

Result<std::string> judge_render_static_site_preview(const std::filesystem::path& scratch_base,
                                                     std::string_view entrypoint,
                                                     const StaticSiteFiles& files) {
  return judge_run_browser_preview(scratch_base, judge_static_site_document(entrypoint, files),
                                   true);
}

Result<std::string> judge_run_browser_preview(const std::filesystem::path& scratch_base,
                                              std::string_view document, bool static_site) {
  const auto python = find_python();
  if (!python) return preview_error("Python indisponible");
  auto scratch = judge_make_scratch_folder(scratch_base);
  if (!scratch) return preview_error("dossier indisponible");
  auto result = preview_in(*scratch, *python, document, static_site);
  if (!judge_remove_scratch_folder(*scratch)) return preview_error("nettoyage incomplet");
  return result;
}

}  // namespace corvane
