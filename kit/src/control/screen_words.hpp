#pragma once
// How a screen's reader tells the words it meets: a key's tail cut at the
// screen's top, the slug of an address whose path the screen cut before an
// "sk-", and a word of plain language that ends what a credential's rest
// could be.
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::credential_detail {

// The end of the opening word of a line cut at the screen's top, at `at`,
// when it is the tail of a credential: an address of the table from inside
// its host name or path, a webhook's ids and secret, or a run of credential
// characters that reads as a key's (random, hexadecimal, or an id's
// capitals and digits). A token's parts go on past their dots, and the cut
// may fall right before one.
std::optional<std::size_t> cut_credential_end(std::string_view text, std::size_t at);

// "sk-" and a slug, opening a row: the rest of a URL's path cut right
// before the "sk-" of "desk-", "task-" or "risk-", no key, whatever the
// case, digits or sizes of its words; a key's tail reads as random.
bool slug_opening(std::string_view word);

// A word of plain language or a number, as a sentence holds it: letters in
// one case or capitalised ("merci", "ATTENTION", "Merci"), or digits; its
// parts joined by apostrophes, hyphens or dots ("aujourd'hui", "peut-être",
// "3.14"), between opening and closing punctuation ("(voir", "révoquer.").
// Letters outside ASCII have no case here. What mixes cases, digits or
// signs ("uSsddfrfifiUz", "KMGHZEM9Ypvuj", "lT_zn1r-yk") is none: after a
// credential cut at a break, the next row's first word is its rest unless
// it is one.
bool ordinary_word(std::string_view word);

}  // namespace corvane::credential_detail
