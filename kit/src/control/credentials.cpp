#include "control/credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "platform/text.hpp"

namespace corvane {
namespace {

enum class Tail : std::uint8_t { Base64Url, AlnumUnderscore, AlnumDash, Alnum, UpperDigit, AlnumSlash };

// A further part of a shape: a fixed lead, then at least `min_tail`
// characters of the shape's tail. A lead never begins with a tail character,
// so each run of tail characters ends where the next lead must stand.
struct CredentialPart {
  std::string_view lead;
  std::size_t min_tail = 0;
};

struct CredentialShape {
  std::string_view prefix;
  Tail tail;
  std::size_t min_tail;
  std::array<CredentialPart, 2> more{};
  // One part whose tail is exactly `min_tail` long: no letter or digit follows.
  bool exact = false;
  // The prefix opens an address: its host name ignores case, so the address
  // works in any case and the prefix is read in any case (its path with it).
  bool address = false;
};

constexpr CredentialShape kCredentialShapes[] = {
    // OpenAI and Anthropic (sk-, sk-proj-, sk-ant-api03-...), xAI.
    {"sk-", Tail::Base64Url, 20},
    {"xai-", Tail::Alnum, 40},
    // GitHub personal, OAuth, user, server and refresh tokens; fine-grained tokens.
    {"ghp_", Tail::AlnumUnderscore, 20},
    {"gho_", Tail::AlnumUnderscore, 20},
    {"ghu_", Tail::AlnumUnderscore, 20},
    {"ghs_", Tail::AlnumUnderscore, 20},
    {"ghr_", Tail::AlnumUnderscore, 20},
    {"github_pat_", Tail::AlnumUnderscore, 20},
    // GitLab personal access tokens.
    {"glpat-", Tail::Base64Url, 20},
    // Slack app, bot, user, refresh, configuration and legacy tokens.
    {"xoxa-", Tail::AlnumDash, 10},
    {"xoxb-", Tail::AlnumDash, 10},
    {"xoxp-", Tail::AlnumDash, 10},
    {"xoxr-", Tail::AlnumDash, 10},
    {"xoxe-", Tail::AlnumDash, 10},
    {"xoxo-", Tail::AlnumDash, 10},
    {"xoxs-", Tail::AlnumDash, 10},
    // Slack incoming webhooks and workflow triggers, with or without their
    // scheme: the address alone lets anyone post to the channel.
    {"hooks.slack.com/services/", Tail::AlnumSlash, 8, {}, false, true},
    {"hooks.slack.com/workflows/", Tail::AlnumSlash, 8, {}, false, true},
    {"hooks.slack.com/triggers/", Tail::AlnumSlash, 8, {}, false, true},
    // Google API keys.
    {"AIza", Tail::Base64Url, 30},
    // Hugging Face access tokens.
    {"hf_", Tail::Alnum, 30},
    // Stripe secret and restricted keys; test keys open the account's test data.
    {"sk_live_", Tail::Alnum, 24},
    {"rk_live_", Tail::Alnum, 24},
    {"sk_test_", Tail::Alnum, 24},
    {"rk_test_", Tail::Alnum, 24},
    // npm access tokens.
    {"npm_", Tail::Alnum, 36},
    // SendGrid: SG.<22>.<43>.
    {"SG.", Tail::Base64Url, 22, {{{".", 43}}}},
    // Signed JSON web tokens: eyJ<header>.eyJ<claims>.<signature>.
    {"eyJ", Tail::Base64Url, 10, {{{".eyJ", 10}, {".", 10}}}},
    // AWS access key ids, long-lived and temporary.
    {"AKIA", Tail::UpperDigit, 16, {}, true},
    {"ASIA", Tail::UpperDigit, 16, {}, true},
};
constexpr std::size_t kShapeCount = std::size(kCredentialShapes);

constexpr char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The bytes that open some prefix: every other position is passed at once.
constexpr std::array<bool, 256> kCredentialLeads = [] {
  std::array<bool, 256> leads{};
  for (const auto& shape : kCredentialShapes) {
    leads[static_cast<unsigned char>(shape.prefix[0])] = true;
    if (shape.address) leads[static_cast<unsigned char>(ascii_upper(shape.prefix[0]))] = true;
  }
  return leads;
}();

// The shape's prefix stands at `at`.
bool prefix_at(const CredentialShape& shape, std::string_view text, std::size_t at) {
  const std::string_view here = text.substr(at, shape.prefix.size());
  if (!shape.address) return here == shape.prefix;
  return std::ranges::equal(here, shape.prefix, {}, ascii_fold);
}

bool credential_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool in_credential_tail(char c, Tail tail) {
  switch (tail) {
    case Tail::Base64Url: return credential_alnum(c) || c == '-' || c == '_';
    case Tail::AlnumUnderscore: return credential_alnum(c) || c == '_';
    case Tail::AlnumDash: return credential_alnum(c) || c == '-';
    case Tail::Alnum: return credential_alnum(c);
    case Tail::UpperDigit: return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    case Tail::AlnumSlash: return credential_alnum(c) || c == '/';
  }
  return false;
}

std::size_t tail_run_end(std::string_view text, std::size_t at, Tail tail) {
  while (at < text.size() && in_credential_tail(text[at], tail)) ++at;
  return at;
}

// The end of a credential of `shape` whose first tail is [start, end), or
// nothing when the rest of the shape is not there.
std::optional<std::size_t> credential_end(const CredentialShape& shape, std::string_view text, std::size_t start,
                                          std::size_t end) {
  const std::size_t n = end - start;
  if (shape.exact) {
    if (n != shape.min_tail || (end < text.size() && credential_alnum(text[end]))) return std::nullopt;
    return end;
  }
  if (n < shape.min_tail) return std::nullopt;
  for (const CredentialPart& part : shape.more) {
    if (part.lead.empty()) break;
    if (text.substr(end, part.lead.size()) != part.lead) return std::nullopt;
    const std::size_t part_start = end + part.lead.size();
    end = tail_run_end(text, part_start, shape.tail);
    if (end - part_start < part.min_tail) return std::nullopt;
  }
  return end;
}

// The shortest part of an address's prefix that opens an address cut at a
// screen's top ("es/", "ooks.slack.com/"): shorter ones open ordinary paths.
constexpr std::size_t kCutAddressMin = 3;

// The end of an address of the table whose opening was cut away (a screen's
// top cut it inside its host name or its path), when `at` opens what is left
// of it: the rest of its prefix, then its tail. Shapes without an address
// lose their prefix whole with their opening; their tail is judged by its
// characters (control_credential_rows).
std::optional<std::size_t> cut_address_end(std::string_view text, std::size_t at) {
  for (const CredentialShape& shape : kCredentialShapes) {
    if (!shape.address) continue;
    for (std::size_t k = 1; k + kCutAddressMin <= shape.prefix.size(); ++k) {
      const std::string_view part = shape.prefix.substr(k);
      if (!std::ranges::equal(text.substr(at, part.size()), part, {}, ascii_fold)) continue;
      const std::size_t start = at + part.size();
      if (auto end = credential_end(shape, text, start, tail_run_end(text, start, shape.tail))) return end;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemDashes = "-----";
// The longest label read ("ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK").
constexpr std::size_t kPemLabelMax = 80;

// Blanks of a label; a line break counts, as a wrapped line holds one.
bool pem_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool pem_label_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The end of an armour line of a private key block whose `marker`
// ("-----BEGIN" or "-----END") stands at `at`: blanks, then label words
// separated by blanks, "PRIVATE" followed by "KEY" among them, then five
// dashes. Nothing when the armour is that of no private key (a certificate,
// a public key) or is no armour.
std::optional<std::size_t> private_key_armour_end(std::string_view text, std::size_t at, std::string_view marker) {
  std::size_t i = at + marker.size();
  if (i >= text.size() || !pem_blank(text[i])) return std::nullopt;
  const std::size_t limit = std::min(text.size(), i + kPemLabelMax);
  std::string_view previous;
  bool private_key = false;
  while (i < limit) {
    while (i < limit && pem_blank(text[i])) ++i;
    std::size_t end = i;
    while (end < limit && pem_label_char(text[end])) ++end;
    if (end == i) break;
    const std::string_view word = text.substr(i, end - i);
    if (previous == "PRIVATE" && word == "KEY") private_key = true;
    previous = word;
    i = end;
  }
  if (!private_key || text.substr(i, kPemDashes.size()) != kPemDashes) return std::nullopt;
  return i + kPemDashes.size();
}

// The first private key block opened at or after `from`. A block without
// its closing line runs to the end of the text: the rest of a cut key is
// still a key.
std::optional<CredentialSpan> find_opened_block(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kPemBegin, from); at != std::string_view::npos; at = text.find(kPemBegin, at + 1)) {
    const auto header_end = private_key_armour_end(text, at, kPemBegin);
    if (!header_end) continue;
    std::size_t end = text.size();
    if (const std::size_t footer = text.find(kPemEnd, *header_end); footer != std::string_view::npos) {
      const std::size_t closing = text.find(kPemDashes, footer + kPemEnd.size());
      if (closing != std::string_view::npos) end = closing + kPemDashes.size();
    }
    return CredentialSpan{at, end};
  }
  return std::nullopt;
}

// The first closing line of a private key block at or after `from`: from its
// dashes to the end of its own.
std::optional<CredentialSpan> find_private_key_footer(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kPemEnd, from); at != std::string_view::npos; at = text.find(kPemEnd, at + 1)) {
    if (const auto end = private_key_armour_end(text, at, kPemEnd)) return CredentialSpan{at, *end};
  }
  return std::nullopt;
}

bool base64_char(char c) { return credential_alnum(c) || c == '+' || c == '/' || c == '='; }

// A line of key text: base64 characters only, blanks around them aside.
bool key_text_line(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && pem_blank(line[b])) ++b;
  while (e > b && pem_blank(line[e - 1])) --e;
  return b < e && std::ranges::all_of(line.substr(b, e - b), base64_char);
}

// The start of the line holding `at`, not before `floor`.
std::size_t line_start(std::string_view text, std::size_t at, std::size_t floor) {
  const std::size_t nl = text.substr(floor, at - floor).rfind('\n');
  return nl == std::string_view::npos ? floor : floor + nl + 1;
}

// Where a block whose opening line was cut away (scrolled off a screen)
// begins: its closing line at `at` runs back over the lines of key text just
// above it, to `floor` (the start of the text, or the end of what was found
// before) if need be; the first other line above stops it. Before the dashes
// on their own line stand blanks only, or key text right against them.
std::size_t key_text_above(std::string_view text, std::size_t at, std::size_t floor) {
  std::size_t begin = line_start(text, at, floor);
  const std::string_view before = text.substr(begin, at - begin);
  const bool glued = key_text_line(before) && !pem_blank(before.back());
  if (!glued && !std::ranges::all_of(before, pem_blank)) return at;
  while (begin > floor) {
    const std::size_t above = line_start(text, begin - 1, floor);
    if (!key_text_line(text.substr(above, begin - 1 - above))) break;
    begin = above;
  }
  return begin;
}

// The private key blocks of a text in order: one opened by its
// "-----BEGIN ... PRIVATE KEY-----" line runs to the end of its closing line
// (or of a text cut inside it); one whose opening line was cut away runs from
// the key text above its closing line to the end of that line. Offsets asked
// for only grow, so each search starts where the last one ended.
class KeyBlocks {
 public:
  explicit KeyBlocks(std::string_view text) : text_(text) {}

  // The first block at or after `from`.
  std::optional<CredentialSpan> next(std::size_t from) {
    if (!opened_known_ || (opened_ && opened_->begin < from)) {
      opened_ = find_opened_block(text_, from);
      opened_known_ = true;
    }
    if (!footer_known_ || (footer_ && footer_->begin < from)) {
      footer_ = find_private_key_footer(text_, from);
      footer_known_ = true;
    }
    // A closing line before the next opening one closes no block that opened.
    if (footer_ && (!opened_ || footer_->begin < opened_->begin)) {
      return CredentialSpan{key_text_above(text_, footer_->begin, from), footer_->end};
    }
    return opened_;
  }

 private:
  std::string_view text_;
  std::optional<CredentialSpan> opened_, footer_;
  bool opened_known_ = false, footer_known_ = false;
};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(ascii_fold(c) - 'a' + 10);
}

bool hex_run(std::string_view text, std::size_t at, std::size_t n) {
  if (text.size() - std::min(at, text.size()) < n) return false;
  return std::ranges::all_of(text.substr(at, n), hex_digit);
}

// The text as the shapes are read in it: JSON's "\/", "\uXXXX" and one-letter
// escapes, and the percent-encoding of addresses ("%2F", any "%XX"),
// decoded as many layers deep as the text carries them and in any order:
// JSON inside JSON ("\\\/"), percent-encoding over JSON as a form carries a
// JSON payload ("%5C%2F", "%5Cu002f"), percent-encoding twice ("%255C%252F"),
// a JSON-escaped percent sign ("\u00252F"). Each read byte keeps the offset
// in the text where the first escape that made it begins. A credential found
// in what is read is hidden in the text from there to the end of its last
// byte's escapes. A text without "\" or "%" is read as it stands, at no cost.
class EscapedText {
 public:
  // Reads the text from `from` on; offsets stay those of the whole text.
  EscapedText(std::string_view text, std::size_t from) : base_(from) {
    const std::string_view rest = text.substr(std::min(from, text.size()));
    if (rest.find('\\') == std::string_view::npos && rest.find('%') == std::string_view::npos) {
      read_ = rest;
      return;
    }
    decoded_.resize(rest.size());
    origin_.resize(rest.size() + 1);
    // One pass, however deep the layers: each decoding shortens what is
    // read, so there are fewer decodings than bytes of the text.
    for (std::size_t i = 0; i < rest.size(); ++i) take(rest[i], i);
    origin_[size_] = rest.size();
    decoded_.resize(size_);
    origin_.resize(size_ + 1);
    read_ = decoded_;
  }

  EscapedText(const EscapedText&) = delete;
  EscapedText& operator=(const EscapedText&) = delete;

  // What is read.
  std::string_view read() const { return read_; }

  // The offset in the text of the read byte at `i`; the size read gives the
  // end of the text.
  std::size_t origin(std::size_t i) const { return base_ + (origin_.empty() ? i : origin_[i]); }

  CredentialSpan in_text(CredentialSpan span) const { return {origin(span.begin), origin(span.end)}; }

  // The first read byte whose escape begins at or after the text's offset `at`.
  std::size_t read_index(std::size_t at) const {
    if (at <= base_) return 0;
    if (origin_.empty()) return std::min(at - base_, read_.size());
    return static_cast<std::size_t>(std::ranges::lower_bound(origin_, at - base_) - origin_.begin());
  }

 private:
  // Reads one byte of the text at `at`, then decodes every escape that ends
  // there: the byte an escape gives may end one of the layer above ("%5C"
  // then "%2F" make "\/", which makes "/").
  void take(char c, std::size_t at) {
    decoded_[size_] = c;
    origin_[size_] = at;
    ++size_;
    while (decode_last()) continue;
  }

  // Decodes the escape that ends what is read so far, if one does, into one
  // byte that keeps the offset of the escape's first byte.
  bool decode_last() {
    const std::string_view d(decoded_.data(), size_);
    const std::size_t n = size_;
    if (n >= 3 && d[n - 3] == '%' && hex_run(d, n - 2, 2)) {
      return replace_last(3, static_cast<char>(hex_value(d[n - 2]) * 16 + hex_value(d[n - 1])));
    }
    if (n >= 6 && d[n - 6] == '\\' && d[n - 5] == 'u' && hex_run(d, n - 4, 4)) {
      unsigned code = 0;
      for (std::size_t k = n - 4; k < n; ++k) code = code * 16 + hex_value(d[k]);
      // Beyond ASCII no shape reads it: any non-ASCII byte stands for it.
      return replace_last(6, code < 0x80 ? static_cast<char>(code) : '\x80');
    }
    if (n < 2 || d[n - 2] != '\\') return false;
    switch (d[n - 1]) {
      // A run of backslashes is one, however deep it was nested.
      case '\\':
      case '/':
      case '"': return replace_last(2, d[n - 1]);
      // A line end or a tab: a word ends there, and a line at a line end.
      case 'n': return replace_last(2, '\n');
      case 'r':
      case 't':
      case 'b':
      case 'f': return replace_last(2, ' ');
      default: return false;
    }
  }

  // The last `n` bytes read become `c`, at the offset of the first of them.
  bool replace_last(std::size_t n, char c) {
    size_ -= n - 1;
    decoded_[size_ - 1] = c;
    return true;
  }

  std::size_t base_;
  std::size_t size_ = 0;  // bytes decoded so far
  std::string decoded_;
  std::vector<std::size_t> origin_;
  std::string_view read_;
};

// Walks a text from one credential to the next. Offsets only grow, so what
// one step learnt (the next private key block, how far each shape's tails
// were read) holds for the steps after it and the walk stays linear. The
// walk reads the decoded text; the spans it gives are in the text. A prefix
// counts where a word starts: after no ASCII letter or digit.
class CredentialScanner {
 public:
  CredentialScanner(std::string_view text, std::size_t from)
      : escaped_(text, 0), text_(escaped_.read()), pos_(escaped_.read_index(from)), blocks_(text_) {}

  std::optional<CredentialSpan> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    if (!block_known_ || (block_ && block_->begin < pos_)) {
      block_ = blocks_.next(pos_);
      block_known_ = true;
    }
    auto found = find_shape(block_ ? block_->begin : text_.size());
    // A tail of dashes and capitals can run into the armour that follows it.
    if (found && block_ && found->end > block_->begin) found->end = std::max(found->end, block_->end);
    if (!found) found = block_;
    pos_ = found ? found->end : text_.size();
    if (!found) return std::nullopt;
    return escaped_.in_text(*found);
  }

 private:
  // The first shape of the table starting in [pos_, limit).
  std::optional<CredentialSpan> find_shape(std::size_t limit) {
    for (std::size_t i = pos_; i < limit; ++i) {
      if (!kCredentialLeads[static_cast<unsigned char>(text_[i])]) continue;
      if (i > 0 && credential_alnum(text_[i - 1])) continue;  // "risk-based" holds no "sk-" key
      for (std::size_t s = 0; s < kShapeCount; ++s) {
        const CredentialShape& shape = kCredentialShapes[s];
        if (!prefix_at(shape, text_, i)) continue;
        const std::size_t start = i + shape.prefix.size();
        // A later start inside a run already read ends at the same place
        // with a shorter tail, so it fails the same way: skipping it keeps
        // the scan linear ("-eyJ-eyJ-eyJ..." is read once).
        if (!shape.exact && start <= scanned_to_[s]) continue;
        const std::size_t end = tail_run_end(text_, start, shape.tail);
        scanned_to_[s] = end;
        if (auto found_end = credential_end(shape, text_, start, end)) return CredentialSpan{i, *found_end};
      }
    }
    return std::nullopt;
  }

  EscapedText escaped_;
  std::string_view text_;
  std::size_t pos_;
  KeyBlocks blocks_;
  std::optional<CredentialSpan> block_;
  bool block_known_ = false;
  std::array<std::size_t, kShapeCount> scanned_to_{};
};

constexpr std::string_view kFirewallWords[] = {"-----begin", "api_key", "apikey", "secret_key", "private key",
                                               "bearer "};
constexpr std::string_view kAnswerWords[] = {"api key", "authorization:", "bearer "};
constexpr std::string_view kProfileWords[] = {"api_key", "apikey", "bearer ", "private key", "password="};

std::span<const std::string_view> credential_words(CredentialWords words) {
  switch (words) {
    case CredentialWords::Firewall: return kFirewallWords;
    case CredentialWords::Answer: return kAnswerWords;
    case CredentialWords::Profile: return kProfileWords;
  }
  return kFirewallWords;
}

bool word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  // A word opening with a letter or digit must open a word of the text too.
  if (credential_alnum(word[0]) && at > 0 && credential_alnum(text[at - 1])) return false;
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (ascii_fold(text[at + j]) != word[j]) return false;
  }
  return true;
}

bool credential_char(char c);

// A password's name: lower-case ASCII, one blank standing for any run of
// blanks. "pwd" is a word of its own too (the shell's), so only an "=" just
// after it, blanks aside, makes it a name.
struct PasswordName {
  std::string_view words;
  bool sign_only = false;
};
constexpr PasswordName kPasswordNames[] = {{"password"}, {"passwd"}, {"pwd", true}, {"mot de passe"}};

// A sentence may set a few words between the name and its sign ("Le mot de
// passe administrateur est : ..."); a longer run is no such word.
constexpr std::size_t kPasswordWordsBetween = 4;
constexpr std::size_t kPasswordWordMax = 40;
// A value shorter than this is a word of the sentence, whatever it holds.
constexpr std::size_t kPasswordValueMin = 6;
// Credential characters alone, this many read as random.
constexpr std::size_t kPasswordRandomMin = 20;
// No word of a language runs this long: a longer value is one whatever it is.
constexpr std::size_t kPasswordValueLong = 64;

// The bytes of the blank at `at`, 0 when none: blank, tab, carriage return,
// and the no-break spaces French sets before its colon.
std::size_t password_blank(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || c == '\t' || c == '\r') return 1;
  if (text.substr(at, 2) == "\xC2\xA0") return 2;
  if (text.substr(at, 3) == "\xE2\x80\xAF") return 3;
  return 0;
}

// Reads one password's name, its sign and its value from a given start.
// Between the name and the value, the blanks may hold one line feed in all:
// a line broken there, not a paragraph.
class PasswordReading {
 public:
  explicit PasswordReading(std::string_view text) : text_(text) {}

  // The value that follows the name `name` standing at `at`.
  std::optional<CredentialSpan> value_after(std::size_t at, const PasswordName& name) {
    line_feed_ = false;
    std::size_t i = name_end(at, name.words);
    if (i == std::string_view::npos) return std::nullopt;
    // A quote or an emphasis closing the name: "password": or **Mot de passe** :
    while (i < text_.size() && (text_[i] == '"' || text_[i] == '\'' || text_[i] == '*' || text_[i] == '`')) ++i;
    std::size_t sign = std::string_view::npos;
    for (std::size_t words = 0;; ++words) {
      const std::size_t past = skip_blanks(i);
      if (past < text_.size() && (text_[past] == '=' || (!name.sign_only && text_[past] == ':'))) {
        sign = past;
        break;
      }
      if (name.sign_only || words == kPasswordWordsBetween || past == i) return std::nullopt;
      std::size_t end = past;
      while (end < text_.size() && end - past <= kPasswordWordMax && word_char(text_[end]) &&
             password_blank(text_, end) == 0) {
        ++end;
      }
      if (end == past || end - past > kPasswordWordMax) return std::nullopt;
      i = end;
    }
    return value_at(skip_blanks(sign + 1));
  }

 private:
  static bool word_char(char c) {
    return credential_alnum(c) || c == '-' || c == '\'' || c == '(' || c == ')' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  bool value_end_at(std::size_t at) const {
    return at >= text_.size() || text_[at] == '\n' || password_blank(text_, at) > 0;
  }

  std::size_t skip_blanks(std::size_t at) {
    while (at < text_.size()) {
      if (text_[at] == '\n' && !line_feed_) {
        line_feed_ = true;
        ++at;
        continue;
      }
      const std::size_t n = password_blank(text_, at);
      if (n == 0) break;
      at += n;
    }
    return at;
  }

  // The end of the name `words` at `at`, or npos. The name ends a word.
  std::size_t name_end(std::size_t at, std::string_view words) {
    for (const char w : words) {
      if (w == ' ') {
        const std::size_t past = skip_blanks(at);
        if (past == at) return std::string_view::npos;
        at = past;
      } else if (at >= text_.size() || ascii_fold(text_[at]) != w) {
        return std::string_view::npos;
      } else {
        ++at;
      }
    }
    return at < text_.size() && credential_alnum(text_[at]) ? std::string_view::npos : at;
  }

  // The value word opening at `begin`: inside its quotes when quoted, else
  // up to the next blank. Nothing when it is a word of plain language.
  std::optional<CredentialSpan> value_at(std::size_t begin) const {
    if (value_end_at(begin)) return std::nullopt;
    std::size_t end = begin;
    // Only as far as needed to judge it: a longer word is a value, read whole.
    while (!value_end_at(end) && end - begin <= kPasswordValueLong) ++end;
    CredentialSpan value{begin, end};
    const char open = text_[begin];
    if (open == '"' || open == '\'' || open == '`') {
      const std::size_t close = text_.substr(begin + 1, end - begin - 1).find(open);
      if (close != std::string_view::npos) value = {begin + 1, begin + 1 + close};
    }
    std::string_view core = text_.substr(value.begin, value.end - value.begin);
    while (!core.empty() && std::string_view("\"'`*([<").find(core.front()) != std::string_view::npos) {
      core.remove_prefix(1);
    }
    while (!core.empty() && std::string_view("\"'`*)]>.,;:!?").find(core.back()) != std::string_view::npos) {
      core.remove_suffix(1);
    }
    if (core.empty()) return std::nullopt;
    if (web_address(core) || (core.size() <= kPasswordValueLong && !random_looking(core))) return std::nullopt;
    if (value.end == end) {
      while (!value_end_at(value.end)) ++value.end;
    }
    return value;
  }

  // Where to change it ("Mot de passe : https://..."), not what it is.
  static bool web_address(std::string_view core) {
    const auto opens = [&](std::string_view scheme) {
      return core.size() > scheme.size() && std::ranges::equal(core.substr(0, scheme.size()), scheme, {}, ascii_fold);
    };
    return opens("http://") || opens("https://");
  }

  // Not a word of a sentence, nor code that fetches the password: letters
  // mixed with digits or with signs that neither words (hyphen, apostrophe)
  // nor code references ("os.environ[...]", "${...}", "self.password()")
  // hold, case changing inside a long word of letters, or a long run of
  // credential characters.
  static bool random_looking(std::string_view core) {
    if (core.size() < kPasswordValueMin) return false;
    constexpr std::string_view kPlainSigns = "-'._()[]{}\"$/";
    bool letters = false, digits = false, signs = false, inner_capital = false, only_letters = true, key_chars = true;
    for (std::size_t i = 0; i < core.size(); ++i) {
      const char c = core[i];
      const bool lower = c >= 'a' && c <= 'z';
      const bool upper = c >= 'A' && c <= 'Z';
      letters = letters || lower || upper;
      digits = digits || (c >= '0' && c <= '9');
      signs = signs || (!credential_alnum(c) && static_cast<unsigned char>(c) < 0x80 &&
                        kPlainSigns.find(c) == std::string_view::npos);
      inner_capital = inner_capital || (upper && i > 0 && core[i - 1] >= 'a' && core[i - 1] <= 'z');
      only_letters = only_letters && (lower || upper);
      key_chars = key_chars && credential_char(c);
    }
    return (letters && (digits || signs)) || (inner_capital && only_letters && core.size() >= 8) ||
           (key_chars && core.size() >= kPasswordRandomMin);
  }

  std::string_view text_;
  bool line_feed_ = false;
};

// Every password's name with its value, from the name's first byte to the
// value's last: the rows of a line that hold either go.
std::vector<CredentialSpan> password_lines(std::string_view text) {
  std::vector<CredentialSpan> found;
  for (const PasswordValue& p : control_find_password_values(text)) found.push_back({p.name, p.value.end});
  return found;
}

// One row of a text, in bytes: [begin, end), its line feed left out.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Marks every row that holds a part of one of `spans`. Both lists are in
// order, so one walk does it.
void mark_rows(const std::vector<CredentialSpan>& spans, std::span<const RowRange> rows, std::vector<bool>& dropped) {
  std::size_t r = 0;
  for (const CredentialSpan& span : spans) {
    while (r < rows.size() && rows[r].end <= span.begin) ++r;
    for (std::size_t k = r; k < rows.size() && rows[k].begin < span.end; ++k) dropped[k] = true;
  }
}

// The lines of `written` to drop: each row is a line of its own.
std::vector<bool> credential_lines(std::string_view written, std::span<const RowRange> rows) {
  std::vector<bool> dropped(rows.size(), false);
  // As written: a private key block spans many lines, and every line it touches goes.
  mark_rows(control_find_credentials(written), rows, dropped);
  mark_rows(password_lines(written), rows, dropped);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view line = written.substr(rows[i].begin, rows[i].end - rows[i].begin);
    if (control_names_credential(line, CredentialWords::Answer)) dropped[i] = true;
  }
  return dropped;
}

// The marks a client draws a margin with, beside its text: box drawing, a
// bar, and a quote's ">" (at the left only).
constexpr std::string_view kMarginMarks[] = {"\u2502", "\u2503", "\u2551", "\u2506", "\u250a", "|", ">"};
constexpr std::size_t kQuoteMark = std::size(kMarginMarks) - 1;

bool screen_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && screen_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A mark that may stand for a margin on one row: which mark, and where (the
// blanks before it at the left, its column at the right). None: mark 0.
struct MarginMark {
  std::size_t mark = 0;  // 1 + its index in kMarginMarks
  std::size_t at = 0;
  bool operator==(const MarginMark&) const = default;
};

// The marks a row opens and closes with: at the left, after blanks, a mark
// then a blank or the row's end; at the right, a blank then a mark.
std::pair<MarginMark, MarginMark> row_marks(std::string_view row) {
  const std::string_view shown = trim_blanks_end(row);
  std::size_t lead = 0;
  while (lead < shown.size() && screen_blank(shown[lead])) ++lead;
  MarginMark left, right;
  for (std::size_t m = 0; m < std::size(kMarginMarks); ++m) {
    const std::string_view mark = kMarginMarks[m];
    const std::size_t after = lead + mark.size();
    if (!left.mark && shown.substr(lead, mark.size()) == mark && (after == shown.size() || screen_blank(shown[after]))) {
      left = {m + 1, lead};
    }
    if (!right.mark && m != kQuoteMark && shown.size() > mark.size() + lead && shown.ends_with(mark) &&
        screen_blank(shown[shown.size() - mark.size() - 1])) {
      right = {m + 1, text_display_width(shown) - 1};
    }
  }
  // One mark alone is a left one, and a text stands between two.
  if (left.mark && right.mark) {
    const std::size_t text_begin = lead + kMarginMarks[left.mark - 1].size() + 1;
    if (text_begin > shown.size() - kMarginMarks[right.mark - 1].size() - 1) right = {};
  }
  return {left, right};
}

// What a screen row holds of the agent's text, in bytes of the row: inside
// its margins when it stands between them.
struct RowText {
  std::size_t begin = 0;
  std::size_t end = 0;
  MarginMark left, right;  // the margins taken off, none when mark 0
  std::size_t room = 0;    // the columns the text may fill
};

// The rows' texts. A margin is the screen's: the same mark with the blank
// beside it, at the same place on consecutive rows, at the left, at the
// right or both; or both sides of one row with the same mark (a frame).
std::vector<RowText> row_texts(std::span<const std::string_view> rows, std::size_t columns) {
  const std::size_t n = rows.size();
  std::vector<std::pair<MarginMark, MarginMark>> marks(n);
  for (std::size_t i = 0; i < n; ++i) marks[i] = row_marks(rows[i]);
  std::vector<RowText> texts(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [left, right] = marks[i];
    const auto repeated = [&](auto side, const MarginMark& mark) {
      if (!mark.mark) return false;
      if (i > 0 && side(marks[i - 1]) == mark) return true;
      if (i + 1 < n && side(marks[i + 1]) == mark) return true;
      return left.mark == right.mark;
    };
    RowText& t = texts[i];
    const std::string_view shown = trim_blanks_end(rows[i]);
    t.end = rows[i].size();
    std::size_t start = 0;
    if (repeated([](const auto& m) { return m.first; }, left)) {
      t.left = left;
      t.begin = std::min(shown.size(), left.at + kMarginMarks[left.mark - 1].size() + 1);
      start = left.at + 2;
    }
    if (repeated([](const auto& m) { return m.second; }, right)) {
      t.right = right;
      t.end = shown.size() - kMarginMarks[right.mark - 1].size() - 1;
    }
    const std::size_t limit = t.right.mark ? t.right.at - 1 : columns;
    t.room = limit > start ? limit - start : 0;
  }
  return texts;
}

// Reads as random: letters of both cases and digits, mixed through it (a
// change between them at least every third character), as a key's tail
// does and a name in capitals, a size or a year does not.
bool reads_random(std::string_view run) {
  std::size_t letters_digits = 0, changes = 0;
  bool lower = false, upper = false, digit = false;
  int previous = -1;
  for (const char c : run) {
    const int kind = (c >= 'a' && c <= 'z') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2 : -1;
    if (kind >= 0) {
      ++letters_digits;
      lower = lower || kind == 0;
      upper = upper || kind == 1;
      digit = digit || kind == 2;
      changes += previous >= 0 && previous != kind;
    }
    previous = kind;
  }
  return lower && upper && digit && 3 * changes >= letters_digits;
}

// A long run of hexadecimal digits, letters and digits both: a key or a
// digest written in hexadecimal.
bool reads_hexadecimal(std::string_view run) {
  std::size_t count = 0;
  bool letter = false, digit = false;
  for (const char c : run) {
    if (!credential_alnum(c)) continue;
    if (!hex_digit(c)) return false;
    ++count;
    letter = letter || c > '9';
    digit = digit || c <= '9';
  }
  return count >= 32 && letter && digit;
}

bool credential_char(char c) { return base64_char(c) || c == '-' || c == '_'; }

// The shortest run of credential characters taken for the tail of a key cut
// at the screen's top.
constexpr std::size_t kCutKeyMin = 20;

// The end of the opening word of a line cut at the screen's top, at `at`,
// when it is the tail of a credential: an address of the table from inside
// its host name or path, or a run of credential characters that reads as a
// key's (random, or hexadecimal).
std::optional<std::size_t> cut_credential_end(std::string_view text, std::size_t at) {
  if (auto end = cut_address_end(text, at)) return end;
  std::size_t end = at;
  while (end < text.size() && credential_char(text[end])) ++end;
  const std::string_view run = text.substr(at, end - at);
  if (run.size() >= kCutKeyMin && (reads_random(run) || reads_hexadecimal(run))) return end;
  return std::nullopt;
}

// The most words read after a credential's name for its value: a name, a few
// words, then a colon and the value ("API key du service : ...").
constexpr std::size_t kValueWordsMax = 5;

// Where the value after a credential's name ends, on its line: the first
// word after the name, or the word after a colon (or "=") among the next
// few. Blanks and ASCII signs only stand between them. Where each word
// ends is worked out once for the whole text, so however many names share
// a long word or a long run of signs, each is read in a few steps.
class CredentialValues {
 public:
  explicit CredentialValues(std::string_view text) : text_(text) {}

  // The end of the value after a name ending at `at`.
  std::size_t end_after(std::size_t at) {
    if (next_word_.empty()) index();
    std::size_t end = at;
    bool colon = false;
    for (std::size_t word = 0; word < kValueWordsMax; ++word) {
      colon = colon || colon_[at];
      at = next_word_[at];
      if (at >= text_.size() || text_[at] == '\n') break;
      at = word_end_[at];
      if (word == 0 || colon) end = at;
      if (colon) break;
      colon = text_[at - 1] == ':' || text_[at - 1] == '=';
    }
    return end;
  }

 private:
  static bool sign(char c) { return static_cast<unsigned char>(c) < 0x80 && !credential_alnum(c) && c != '\n'; }

  // For each offset: the next one that is no sign, the end of the word
  // standing there, and whether the signs up to the next word hold a colon.
  void index() {
    const std::size_t n = text_.size();
    next_word_.assign(n + 1, n);
    word_end_.assign(n + 1, n);
    colon_.assign(n + 1, false);
    for (std::size_t p = n; p-- > 0;) {
      const char c = text_[p];
      word_end_[p] = (screen_blank(c) || c == '\n') ? p : word_end_[p + 1];
      next_word_[p] = sign(c) ? next_word_[p + 1] : p;
      colon_[p] = sign(c) && (c == ':' || c == '=' || colon_[p + 1]);
    }
  }

  std::string_view text_;
  std::vector<std::size_t> next_word_, word_end_;
  std::vector<bool> colon_;
};

// Each credential's name in the text (the Answer words) with its value, in
// order, those that overlap merged.
std::vector<CredentialSpan> credential_names(std::string_view text) {
  const auto list = credential_words(CredentialWords::Answer);
  CredentialValues values(text);
  std::vector<CredentialSpan> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = ascii_fold(text[i]);
    for (const std::string_view word : list) {
      if (word[0] != c || !word_at(text, i, word)) continue;
      const std::size_t end = values.end_after(i + word.size());
      if (!found.empty() && found.back().end >= i) {
        found.back().end = std::max(found.back().end, end);
      } else {
        found.push_back({i, end});
      }
      break;
    }
  }
  return found;
}

// The rows of a screen `columns` wide to drop (see control_credential_rows).
// The rows are `rows` of `written`, one after the other.
CredentialScreenRows credential_screen_rows(std::string_view written, std::span<const RowRange> rows,
                                            std::size_t columns) {
  const std::size_t n = rows.size();
  CredentialScreenRows out{std::vector<bool>(n, false), std::vector<bool>(n, false), {}};
  std::vector<bool>& dropped = out.dropped;
  const auto row_at = [&](std::size_t i) { return written.substr(rows[i].begin, rows[i].end - rows[i].begin); };
  std::vector<std::string_view> shown(n);
  for (std::size_t i = 0; i < n; ++i) shown[i] = row_at(i);
  const std::vector<RowText> texts = row_texts(shown, columns);
  const auto inner = [&](std::size_t i) { return row_at(i).substr(texts[i].begin, texts[i].end - texts[i].begin); };

  // A row whose text fills its room goes on in the next row inside the same
  // margins (or none). A row whose break fell on a blank is full too: one
  // blank in its last column after its text. (A terminal also shows as
  // blanks the cells a longer text once held, and a margin at the right pads
  // with them, so more blanks tell nothing.) Joined with that blank, two
  // lines wrongly taken for one still hold their words apart.
  std::vector<bool> goes_on(n, false);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const RowText& t = texts[i];
    const std::size_t width = text_display_width(trim_blanks_end(inner(i)));
    const bool fills = width >= t.room || (width + 1 == t.room && text_display_width(inner(i)) >= t.room);
    const RowText& next = texts[i + 1];
    goes_on[i] = fills && next.left == t.left && next.right == t.right;
  }

  // Each line joined from its rows, and read twice: once without the blanks
  // that open the rows it goes on in (a client that breaks its own lines
  // indents them, inside a word too), once as shown (a blank that opens a
  // row is a blank at the break). A blank at a break ends a word there, and
  // only there does the next row open one. The blanks that close a line go.
  struct Joined {
    std::string text;
    std::vector<RowRange> rows;
  };
  const auto join = [&](bool indented) {
    Joined out;
    out.text.reserve(written.size());
    out.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view text = inner(i);
      if (i > 0 && goes_on[i - 1]) {
        while (indented && !text.empty() && screen_blank(text.front())) text.remove_prefix(1);
      } else if (i > 0) {
        out.text += '\n';
      }
      if (!goes_on[i]) text = trim_blanks_end(text);
      out.rows[i] = {out.text.size(), out.text.size() + text.size()};
      out.text += text;
    }
    return out;
  };
  const Joined readings[] = {join(true), join(false)};
  for (const Joined& reading : readings) {
    mark_rows(control_find_credentials(reading.text), reading.rows, dropped);
    // A line naming a credential loses the rows of the name and of its
    // value; the rows it was joined to hold neither and stay.
    mark_rows(credential_names(reading.text), reading.rows, dropped);
    mark_rows(password_lines(reading.text), reading.rows, dropped);
  }

  // The answer's opening may have left the screen inside a credential: the
  // first row's opening word is the tail of a line already cut, and the
  // tail of a credential goes in all its rows, whatever follows it.
  const Joined& joined = readings[0];
  if (n > 0) {
    std::size_t begin = joined.rows[0].begin;
    while (begin < joined.rows[0].end && screen_blank(joined.text[begin])) ++begin;
    if (begin < joined.rows[0].end) {
      if (const auto end = cut_credential_end(joined.text, begin)) {
        mark_rows({CredentialSpan{begin, *end}}, joined.rows, dropped);
      }
    }
  }

  // A kept part of a line, one of whose rows read alone as a line would not
  // be kept, is given back glued on its line's previous row.
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (goes_on[last]) ++last;
    for (std::size_t a = first; a <= last;) {
      if (dropped[a]) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (b < last && !dropped[b + 1]) ++b;
      bool alone = false;
      for (std::size_t i = a; i <= b && b > a && !alone; ++i) {
        alone = control_holds_credential(row_at(i)) || control_names_credential(row_at(i), CredentialWords::Answer);
      }
      for (std::size_t i = a + 1; i <= b && alone; ++i) out.glued[i] = true;
      a = b + 1;
    }
    first = last + 1;
  }
  out.text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.text.push_back(inner(i));
  return out;
}

std::vector<bool> credential_rows(std::string_view written, std::span<const RowRange> rows, std::size_t columns) {
  return columns == 0 ? credential_lines(written, rows) : credential_screen_rows(written, rows, columns).dropped;
}

}  // namespace

std::optional<CredentialSpan> control_find_credential(std::string_view text, std::size_t from) {
  return CredentialScanner(text, from).next();
}

std::vector<CredentialSpan> control_find_credentials(std::string_view text) {
  std::vector<CredentialSpan> found;
  CredentialScanner scanner(text, 0);
  while (auto span = scanner.next()) found.push_back(*span);
  return found;
}

std::optional<CredentialSpan> control_find_private_key_block(std::string_view text, std::size_t from) {
  // A block opens with its armour, whatever stands before it: the text is
  // read from `from` on only.
  const EscapedText escaped(text, from);
  const auto block = KeyBlocks(escaped.read()).next(0);
  if (!block) return std::nullopt;
  return escaped.in_text(*block);
}

std::vector<CredentialSpan> control_find_private_key_blocks(std::string_view text) {
  std::vector<CredentialSpan> found;
  const EscapedText escaped(text, 0);
  const std::string_view read = escaped.read();
  KeyBlocks blocks(read);
  for (auto block = blocks.next(0); block; block = blocks.next(block->end)) {
    found.push_back(escaped.in_text(*block));
    if (block->end >= read.size()) break;
  }
  return found;
}

bool control_holds_credential(std::string_view text) { return control_find_credential(text).has_value(); }

std::vector<PasswordValue> control_find_password_values(std::string_view text) {
  std::vector<PasswordValue> found;
  PasswordReading reading(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = ascii_fold(text[i]);
    if ((c != 'p' && c != 'm') || (i > 0 && credential_alnum(text[i - 1]))) continue;
    for (const PasswordName& name : kPasswordNames) {
      if (name.words[0] != c) continue;
      if (const auto value = reading.value_after(i, name)) {
        found.push_back({i, *value});
        // On from the value's end: what a value holds names nothing.
        i = value->end - 1;
        break;
      }
    }
  }
  return found;
}

bool control_names_credential(std::string_view text, CredentialWords words) {
  const auto list = credential_words(words);
  std::array<bool, 256> leads{};
  for (std::string_view word : list) leads[static_cast<unsigned char>(word[0])] = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = ascii_fold(text[i]);
    if (!leads[static_cast<unsigned char>(c)]) continue;
    for (std::string_view word : list) {
      if (word[0] == c && word_at(text, i, word)) return true;
    }
  }
  return false;
}

std::vector<bool> control_credential_rows(std::span<const std::string_view> rows, std::size_t columns) {
  return control_credential_screen_rows(rows, columns).dropped;
}

CredentialScreenRows control_credential_screen_rows(std::span<const std::string_view> rows, std::size_t columns) {
  std::string written;
  std::vector<RowRange> ranges;
  ranges.reserve(rows.size());
  for (const std::string_view row : rows) {
    if (!ranges.empty()) written += '\n';
    ranges.push_back({written.size(), written.size() + row.size()});
    written += row;
  }
  CredentialScreenRows out;
  if (columns == 0) {
    out = {credential_lines(written, ranges), std::vector<bool>(rows.size(), false), {rows.begin(), rows.end()}};
    return out;
  }
  out = credential_screen_rows(written, ranges, columns);
  // The texts as views of the caller's rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto offset = static_cast<std::size_t>(out.text[i].data() - (written.data() + ranges[i].begin));
    out.text[i] = rows[i].substr(offset, out.text[i].size());
  }
  return out;
}

std::string control_answer_without_credentials(std::string_view text) {
  std::vector<RowRange> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back({start, nl});
    start = nl + 1;
  }
  const std::vector<bool> dropped = credential_rows(text, lines, 0);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    if (!first) out += '\n';
    out += text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    first = false;
  }
  return out;
}

}  // namespace corvane
