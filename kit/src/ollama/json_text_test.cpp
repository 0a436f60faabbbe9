#include "ollama/json_text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(OllamaJsonText, QuotesControlCharactersAndKeepsTheRest) {
  EXPECT_EQ(ollama_json_quote(""), "\"\"");
  EXPECT_EQ(ollama_json_quote("a\tb\nc\rd\"e\\f"), R"("a\tb\nc\rd\"e\\f")");
  EXPECT_EQ(ollama_json_quote(std::string("\x01\x1b", 2)), R"("\u0001\u001b")");
  EXPECT_EQ(ollama_json_quote("a/é\x7f"), "\"a/é\x7f\"");
}

TEST(OllamaJsonText, ReadsTextValuesWithTheirEscapes) {
  struct Case {
    std::string response;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"response":"bonjour"})", "bonjour"},
      {R"({"response" : "a\nb\tc\"d\\e\/f"})", "a\nb\tc\"d\\e/f"},
      {R"({"response":"\u00e9\u0041"})", "éA"},
      {R"({"response":"x\uD83D\uDE00y"})", "xy"},  // each surrogate half is refused alone
      {R"({"response":"\b\f"})", "bf"},
      {R"({"response":"\+041"})", "+041"},  // an unknown escape keeps its character
      {R"({"response":"\u+041z"})", "Az"},  // a leading + is accepted by the hex reader
      {R"({"response":"\u00g1z"})", "z"},   // invalid digits: nothing, four characters consumed
      {"{\"response\":\"ab\\u00", "ab00"},  // fewer than four left: only the u is dropped
      {R"({"response":"never closes)", "never closes"},
      {"{\"response\":\"end\\", "end"},
      {R"({"response":""})", ""},
      {R"({"response":12,"next":"value"})", "next"},  // the next quoted text is read
      {R"({"message":{"response":"inner"},"response":"outer"})", "inner"},
      {R"({"answer":"x"})", std::nullopt},
      {R"({"response":)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollama_json_string_field(c.response, "response"), c.want) << c.response;
  }
}

TEST(OllamaJsonText, ReadsUnsignedIntegers) {
  struct Case {
    std::string response;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {R"({"eval_count":30})", 30},
      {R"({"eval_count" :  7 })", 7},
      {R"({"eval_count":12.5})", 12},
      {R"({"eval_count":-3})", std::nullopt},
      {R"({"eval_count":null})", std::nullopt},
      {R"({"eval_count":"12"})", std::nullopt},
      {R"({"eval_count":18446744073709551615})", UINT64_MAX},
      {R"({"eval_count":18446744073709551616})", std::nullopt},
      {R"({"prompt_eval_count":5})", std::nullopt},  // the needle holds the opening quote
      {R"({"prompt_eval_count":5,"eval_count":9})", 9},
      {R"({"eval_count" x 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollama_json_number_field(c.response, "eval_count"), c.want) << c.response;
  }
}

}  // namespace
}  // namespace corvane
