#include "control/screen_words.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace corvane::credential_detail {
namespace {

// What ends the rest of a credential cut at a break: a word of a sentence or
// a number, between its punctuation; anything mixing cases, digits or signs
// is a key's rest.
TEST(ScreenWords, AnOrdinaryWordEndsAKeysRest) {
  for (const std::string_view word :
       {"Merci", "merci", "ATTENTION", "aujourd'hui.", "aujourd\u2019hui", "peut-être", "révoquer", "Élise,", "2025",
        "3.14", "1,5", "(voir", "«\u00a0Merci\u00a0»", "README.md", "--", "\u2014", "\"Fin.\"", "l'API", "C'EST"}) {
    EXPECT_TRUE(ordinary_word(word)) << word;
  }
  for (const std::string_view word :
       {"uSsddfrfifiUz", "KMGHZEM9Ypvuj", "lT_zn1r-yk-dlrMGQCIt", "QitqfVD35UR-", "znkbPLAA_yfZfAOTmm_l",
        "AHEOVezxZuJPW", "MvisMNGRjykwM", "JHKqkmtURV70msxv0", "wYA21BIHAVEYLA", "iOS17", "v2", "macOS", "a1b2",
        "Zr8p/Xc3+Vn==", "mot-", "x_y"}) {
    EXPECT_FALSE(ordinary_word(word)) << word;
  }
}

}  // namespace
}  // namespace corvane::credential_detail
