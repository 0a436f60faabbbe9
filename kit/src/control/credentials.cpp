#include "control/credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "control/credential_detail.hpp"

namespace corvane {

using namespace credential_detail;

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
static_assert(std::ranges::all_of(kCredentialShapes, [](const CredentialShape& s) { return s.prefix.size() >= 3; }));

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

// The shape's prefix stands at `at`. Every prefix is three bytes or more, and
// most places where a lead byte stands differ at the second: it is compared
// first, in line, so prose costs no call per lead byte.
inline bool prefix_at(const CredentialShape& shape, std::string_view text, std::size_t at) {
  const std::string_view prefix = shape.prefix;
  if (text.size() - at < prefix.size()) return false;
  if (!shape.address) return text[at + 1] == prefix[1] && text.substr(at, prefix.size()) == prefix;
  return std::ranges::equal(text.substr(at, prefix.size()), prefix, {}, ascii_fold);
}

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

// A word of key text, base64 only, this long at least, when other words
// share its line: shorter ones are words of a sentence ("Note", "JavaScript").
constexpr std::size_t kKeyWordMin = 16;

// Where the key text after an opening line ends: past the words of base64
// characters that follow it, line after line, each a line of its own or
// long enough to be no word of a sentence (a screen reader joins a block's
// rows with blanks), and past an encrypted key's headers and the blank line
// after them before that. 0 when no key text follows.
std::size_t key_text_end(std::string_view text, std::size_t at) {
  std::size_t end = 0;
  bool headers = true;
  while (at < text.size()) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, eol - at);
    std::size_t b = 0, e = line.size();
    while (b < e && pem_blank(line[b])) ++b;
    while (e > b && pem_blank(line[e - 1])) --e;
    const std::string_view core = line.substr(b, e - b);
    if (headers && end == 0 && (core.empty() || core.starts_with("Proc-Type:") || core.starts_with("DEK-Info:"))) {
      at = eol + 1;
      continue;
    }
    headers = false;
    for (std::size_t w = 0; w < core.size();) {
      std::size_t we = w;
      while (we < core.size() && !pem_blank(core[we])) ++we;
      const std::string_view word = core.substr(w, we - w);
      const bool alone = w == 0 && we == core.size();
      if (!std::ranges::all_of(word, base64_char) || (!alone && word.size() < kKeyWordMin)) return end;
      end = at + b + we;
      w = we;
      while (w < core.size() && pem_blank(core[w])) ++w;
    }
    if (core.empty()) return end;
    at = eol + 1;
  }
  return end;
}

// The first private key block opened at or after `from`. It runs to the end
// of its closing line when that follows its key text; without one, to the
// end of its key text: what follows is no longer the key. An opening line
// that no key text follows runs to its closing line wherever it stands, or
// to the end of the text: the rest of a cut key is still a key.
std::optional<CredentialSpan> find_opened_block(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kPemBegin, from); at != std::string_view::npos; at = text.find(kPemBegin, at + 1)) {
    const auto header_end = private_key_armour_end(text, at, kPemBegin);
    if (!header_end) continue;
    const std::size_t body_end = key_text_end(text, *header_end);
    std::size_t footer_from = *header_end;
    if (body_end > 0) {
      footer_from = body_end;
      while (footer_from < text.size() && pem_blank(text[footer_from])) ++footer_from;
      if (text.substr(footer_from, kPemEnd.size()) != kPemEnd) return CredentialSpan{at, body_end};
    }
    std::size_t end = text.size();
    if (const std::size_t footer = text.find(kPemEnd, footer_from); footer != std::string_view::npos) {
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

// The shortest part of an address's prefix, its scheme cut away, taken for
// an address cut at a row's end: shorter ones are ordinary words ("hooks").
constexpr std::size_t kOpenAddressMin = 7;

// Where the run of characters that may stand in a shape's tail, up to the
// word's end, begins: one run per alphabet, and one more for the shapes in
// parts ("SG.", "eyJ"), whose tails hold their dots too.
class TailRuns {
 public:
  explicit TailRuns(std::string_view word) {
    for (std::size_t t = 0; t < kTails; ++t) {
      std::size_t at = word.size();
      while (at > 0 && in_credential_tail(word[at - 1], static_cast<Tail>(t))) --at;
      start_[t] = at;
    }
    std::size_t at = word.size();
    while (at > 0 && (in_credential_tail(word[at - 1], Tail::Base64Url) || word[at - 1] == '.')) --at;
    dotted_ = at;
  }

  // From `at` to the word's end stand only characters of the shape's tail.
  bool tail_from(const CredentialShape& shape, std::size_t at) const {
    if (!shape.more[0].lead.empty()) return at >= dotted_;
    return at >= start_[static_cast<std::size_t>(shape.tail)];
  }

 private:
  static constexpr std::size_t kTails = static_cast<std::size_t>(Tail::AlnumSlash) + 1;
  std::array<std::size_t, kTails> start_{};
  std::size_t dotted_ = 0;
};

}  // namespace

namespace credential_detail {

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

// Shapes without an address lose their prefix whole with their opening;
// their tail is judged by its characters (the screen's reading).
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

bool credential_name_opening(std::string_view word) {
  for (std::string_view name : credential_words(CredentialWords::Answer)) {
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (name.find(' ') == std::string_view::npos && word.size() >= name.size() &&
        word_at(word, word.size() - name.size(), name)) {
      return true;
    }
  }
  return false;
}

bool credential_opening(std::string_view word) {
  if (credential_name_opening(word)) return true;
  // A prefix with nothing after it but its tail, however short. Each
  // prefix is tried where a word starts, and the runs of tail characters
  // are read once, so a word of repeated prefixes costs one pass.
  const TailRuns runs(word);
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!kCredentialLeads[static_cast<unsigned char>(word[i])]) continue;
    if (i > 0 && credential_alnum(word[i - 1])) continue;
    for (const CredentialShape& shape : kCredentialShapes) {
      if (!prefix_at(shape, word, i)) continue;
      const std::size_t start = i + shape.prefix.size();
      if (runs.tail_from(shape, start) && (!shape.exact || word.size() - start <= shape.min_tail)) return true;
    }
  }
  // An address cut inside its prefix: after its scheme, any part of it.
  std::size_t host = word.find("://");
  std::size_t least = 1;
  if (host == std::string_view::npos) {
    host = 0;
    while (host < word.size() && !credential_alnum(word[host])) ++host;
    least = kOpenAddressMin;
  } else {
    host += 3;
  }
  const std::string_view rest = word.substr(host);
  if (rest.size() < least) return false;
  return std::ranges::any_of(kCredentialShapes, [&](const CredentialShape& shape) {
    return shape.address && rest.size() < shape.prefix.size() &&
           std::ranges::equal(rest, shape.prefix.substr(0, rest.size()), {}, ascii_fold);
  });
}

void mark_rows(std::span<const CredentialSpan> spans, std::span<const RowRange> rows, std::vector<bool>& dropped) {
  std::size_t r = 0;
  for (const CredentialSpan& span : spans) {
    while (r < rows.size() && rows[r].end <= span.begin) ++r;
    for (std::size_t k = r; k < rows.size() && rows[k].begin < span.end; ++k) dropped[k] = true;
  }
}

std::vector<bool> credential_lines(std::string_view written, std::span<const RowRange> rows) {
  std::vector<bool> dropped(rows.size(), false);
  // As written: a private key block spans many lines, and every line it touches goes.
  mark_rows(control_find_credentials(written), rows, dropped);
  mark_rows(secret_value_lines(written), rows, dropped);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view line = written.substr(rows[i].begin, rows[i].end - rows[i].begin);
    if (control_names_credential(line, CredentialWords::Answer)) dropped[i] = true;
  }
  return dropped;
}

}  // namespace credential_detail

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

std::vector<CredentialSpan> control_merged_spans(std::vector<CredentialSpan> spans) {
  std::ranges::sort(spans, {}, &CredentialSpan::begin);
  std::vector<CredentialSpan> out;
  for (const CredentialSpan& span : spans) {
    if (!out.empty() && span.begin < out.back().end) {
      out.back().end = std::max(out.back().end, span.end);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

bool control_holds_credential(std::string_view text) { return control_find_credential(text).has_value(); }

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

std::string control_answer_without_credentials(std::string_view text) {
  std::vector<RowRange> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back({start, nl});
    start = nl + 1;
  }
  const std::vector<bool> dropped = credential_lines(text, lines);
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
