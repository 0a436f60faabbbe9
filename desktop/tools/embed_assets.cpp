// Build-time tool: turns every file of the page folder into a brotli-compressed
// asset of the executable, gives each <style> element the nonce placeholder,
// and computes the content-security-policy hashes of the scripts:
// the hash of every script file (global), and per HTML page the hash of each
// inline <script> element's text. Also embeds the shell's page API script.
// A line "// @view views/<name>.js" of an HTML page is replaced by that file of
// the page folder before hashing, so the one inline script is assembled from
// one source file per view.
//
//   corvane_embed_assets <page folder> <page api script> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoncePlaceholder = "__CORVANE_STYLE_NONCE__";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("lecture impossible : " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string csp_hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// True when `html` at `pos` opens the tag `name` (case-insensitive), i.e.
// "<name" followed by a blank, "/" or ">".
bool opens_tag(const std::string& lowered, std::size_t pos, const std::string& name) {
  if (lowered.compare(pos, name.size() + 1, "<" + name) != 0) return false;
  std::size_t after = pos + name.size() + 1;
  if (after >= lowered.size()) return false;
  char c = lowered[after];
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

bool has_src_attribute(const std::string& tag_lowered) {
  for (std::size_t i = tag_lowered.find("src"); i != std::string::npos; i = tag_lowered.find("src", i + 1)) {
    if (i == 0 || !std::isspace(static_cast<unsigned char>(tag_lowered[i - 1]))) continue;
    std::size_t j = i + 3;
    while (j < tag_lowered.size() && std::isspace(static_cast<unsigned char>(tag_lowered[j]))) ++j;
    if (j < tag_lowered.size() && tag_lowered[j] == '=') return true;
  }
  return false;
}

bool view_name_ok(const std::string& name) {
  if (name.rfind("views/", 0) != 0 || name.size() <= 9 || name.compare(name.size() - 3, 3, ".js") != 0) return false;
  for (std::size_t i = 6; i < name.size() - 3; ++i) {
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Replaces every "// @view views/<name>.js" line by the file's text.
std::string assemble_views(const std::string& input, const fs::path& folder) {
  static const std::string marker = "// @view ";
  std::string out;
  std::istringstream lines(input);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out += '\n';
    first = false;
    std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, marker.size(), marker) == 0) {
      std::string name = line.substr(start + marker.size());
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
      if (!view_name_ok(name)) throw std::runtime_error("vue invalide : " + name);
      std::string text = read_all(folder / name);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out += text;
    } else {
      out += line;
    }
  }
  if (!input.empty() && input.back() == '\n') out += '\n';
  return out;
}

struct Page {
  std::string html;                 // with nonce placeholders
  std::vector<std::string> hashes;  // of its inline scripts
};

Page process_html(const std::string& input) {
  Page page;
  const std::string lowered = lower(input);
  std::size_t i = 0;
  while (i < input.size()) {
    if (lowered.compare(i, 4, "<!--") == 0) {
      std::size_t end = lowered.find("-->", i + 4);
      end = end == std::string::npos ? input.size() : end + 3;
      page.html.append(input, i, end - i);
      i = end;
    } else if (opens_tag(lowered, i, "style")) {
      page.html += input.substr(i, 6);
      page.html += " nonce=\"";
      page.html += kNoncePlaceholder;
      page.html += "\"";
      i += 6;
    } else if (opens_tag(lowered, i, "script")) {
      std::size_t tag_end = lowered.find('>', i);
      if (tag_end == std::string::npos) tag_end = input.size() - 1;
      std::size_t close = lowered.find("</script", tag_end + 1);
      if (close == std::string::npos) close = input.size();
      if (!has_src_attribute(lowered.substr(i, tag_end - i)))
        page.hashes.push_back(csp_hash(input.substr(tag_end + 1, close - tag_end - 1)));
      page.html.append(input, i, close - i);
      i = close;
    } else {
      page.html += input[i++];
    }
  }
  return page;
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("compression brotli impossible");
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "0};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage : corvane_embed_assets <dossier de la page> <script de l'API> <sortie.cpp>\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated by corvane_embed_assets from the page folder. Do not edit.\n"
           "#include \"shell/assets.hpp\"\n\nnamespace corvane {\nnamespace {\n\n";
    std::vector<std::string> globals;
    struct Entry {
      std::string path, symbol;
      std::size_t size;
      std::vector<std::string> hashes;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string content = read_all(files[i]);
      const std::string name = files[i].filename().string();
      const std::string ext = lower(files[i].extension().string());
      Entry entry{"/" + name, "asset" + std::to_string(i), 0, {}};
      if (ext == ".html" || ext == ".htm") {
        Page page = process_html(assemble_views(content, folder));
        content = std::move(page.html);
        entry.hashes = std::move(page.hashes);
      } else if (ext == ".js" || ext == ".mjs") {
        globals.push_back(csp_hash(content));
      }
      entry.size = content.size();
      write_bytes(out, entry.symbol, brotli(content));
      entries.push_back(std::move(entry));
    }
    out << "\nconst EmbeddedAsset kAssets[] = {\n";
    for (const auto& e : entries)
      out << "  {" << cpp_string(e.path) << ", {reinterpret_cast<const char*>(" << e.symbol << "), sizeof " << e.symbol
          << " - 1}, " << e.size << "},\n";
    out << "  {\"\", {}, 0}};\n";
    out << "const std::string_view kGlobalHashes[] = {";
    for (const auto& h : globals) out << cpp_string(h) << ", ";
    out << "\"\"};\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "const std::string_view kPageHashes" << i << "[] = {";
      for (const auto& h : entries[i].hashes) out << cpp_string(h) << ", ";
      out << "\"\"};\n";
    }
    out << "const EmbeddedPageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
      out << "  {" << cpp_string(entries[i].path) << ", {kPageHashes" << i << ", " << entries[i].hashes.size()
          << "}},\n";
    out << "  {\"\", {}}};\n";
    out << "const char kPageApi[] = " << cpp_string(read_all(argv[2])) << ";\n";
    out << "\n}  // namespace\n\n"
           "const EmbeddedAssetTable& embedded_assets() {\n"
           "  static const EmbeddedAssetTable table{{kAssets, "
        << entries.size() << "}, {kGlobalHashes, " << globals.size() << "}, {kPages, " << entries.size()
        << "}, \"" << kNoncePlaceholder
        << "\"};\n"
           "  return table;\n}\n\n"
           "std::string_view page_api_script() { return {kPageApi, sizeof kPageApi - 1}; }\n\n"
           "}  // namespace corvane\n";

    const fs::path target = argv[3];
    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(target, ec) && read_all(target) == text) return 0;
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("écriture impossible : " + target.string());
  } catch (const std::exception& e) {
    std::cerr << "corvane_embed_assets : " << e.what() << "\n";
    return 1;
  }
  return 0;
}
