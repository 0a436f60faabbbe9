#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvane {
namespace {

std::string compress(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A small table in the generated form: a page with two styles, a script.
struct Fixture {
  std::string page = "<html><style nonce=\"PH\">a{}</style><style nonce=\"PH\"></style><script>go()</script></html>";
  std::string script = "console.log(1)";
  std::string page_z = compress(page), script_z = compress(script), about_z = compress("<p>about</p>");
  EmbeddedAsset assets[3] = {{"/index.html", page_z, page.size()},
                             {"/delivery.js", script_z, script.size()},
                             {"/about.html", about_z, 12}};
  std::string_view globals[1] = {"'sha256-global'"};
  std::string_view page_hashes[1] = {"'sha256-inline'"};
  EmbeddedPageHashes pages[1] = {{"/index.html", page_hashes}};
  EmbeddedAssetTable table{assets, globals, pages, "PH"};
  AssetService service{table};
};

TEST(AssetService, EveryPathIsAnsweredWithTheFallbacksInOrder) {
  Fixture f;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},          {"/index.html", "/index.html"},
      {"/about", "/about.html"},     {"/delivery.js", "/delivery.js"}, {"/nowhere/x", "/index.html"},
      {"index.html", "/index.html"},
  };
  for (const auto& [path, served] : cases) {
    auto a = f.service.serve(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->path, served) << path;
  }
  auto js = f.service.serve("/delivery.js");
  EXPECT_EQ(js->bytes, f.script);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->policy);
}

TEST(AssetService, PagesGetFreshNoncesAndTheCompletedPolicy) {
  Fixture f;
  auto first = f.service.serve("/");
  auto second = f.service.serve("/");
  ASSERT_TRUE(first && second && first->policy && second->policy);
  std::regex nonce_attr(R"re(nonce="([0-9a-f]{32})")re");
  std::vector<std::string> nonces;
  for (auto* a : {&*first, &*second})
    for (std::sregex_iterator it(a->bytes.begin(), a->bytes.end(), nonce_attr), end; it != end; ++it)
      nonces.push_back((*it)[1]);
  ASSERT_EQ(nonces.size(), 4u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[0], nonces[2]);
  EXPECT_EQ(*first->policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] +
                "'; script-src 'self' 'unsafe-inline' 'sha256-global' 'sha256-inline'; img-src 'self' data:; "
                "font-src 'self' data:");
  EXPECT_NE(second->policy->find("'nonce-" + nonces[3] + "'"), std::string::npos);
  EXPECT_EQ(second->policy->find("'nonce-" + nonces[0] + "'"), std::string::npos);
}

TEST(EmbeddedPage, EveryScriptHashHasTheBase64Sha256Form) {
  const auto& table = embedded_assets();
  std::regex form(R"re('sha256-[A-Za-z0-9+/]{43}=')re");
  for (auto h : table.global_script_hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
  for (const auto& p : table.page_script_hashes)
    for (auto h : p.hashes) EXPECT_TRUE(std::regex_match(std::string(h), form)) << h;
  EXPECT_NE(page_api_script().find("__CORVANE__"), std::string_view::npos);
}

}  // namespace
}  // namespace corvane
