#include "control/screen_credentials.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "control/credential_detail.hpp"
#include "control/credentials.hpp"
#include "control/screen_margins.hpp"
#include "control/screen_words.hpp"
#include "platform/text.hpp"

namespace corvane {

using namespace credential_detail;

namespace {

// The most words read after a credential's name for its value: a name, a few
// words, then a colon and the value ("API key du service : ...").
constexpr std::size_t kValueWordsMax = 5;

// Where the value after a credential's name ends, on its line: the first
// word after the name, or the word after a colon (or "=") among the next
// few. A name that ends with its own colon ("Authorization:") takes the
// word after it, and the next one when that word is a scheme of letters
// ("Bearer", "Basic"). Blanks and ASCII signs only stand between them, and
// a value never runs past a barrier (a row of a table that opens with its
// own name). The run of signs and the word read last are remembered, so
// however many names share a long word or a long run of signs, each is
// read in a few steps, and nothing the size of the text is kept.
class CredentialValues {
 public:
  CredentialValues(std::string_view text, std::span<const std::size_t> barriers)
      : text_(text), barriers_(barriers) {}

  // The end of the value after a name ending at `at`; a scheme's
  // (`one_word`: "Bearer ") is the word after it, nothing further.
  std::size_t end_after(std::size_t at, bool one_word) {
    const bool signed_name = at > 0 && text_[at - 1] == ':';
    const auto barrier = std::ranges::upper_bound(barriers_, at);
    const std::size_t stop = barrier == barriers_.end() ? text_.size() : *barrier;
    std::size_t end = at;
    bool colon = false;
    for (std::size_t word = 0; word < kValueWordsMax; ++word) {
      const Run& signs = signs_from(at);
      colon = colon || (signs.colon != kNone && signs.colon >= at);
      at = signs.end;
      if (at >= stop || text_[at] == '\n') break;
      const std::size_t begin = at;
      at = std::min(word_from(at).end, stop);
      if (word == 0 || colon) end = at;
      if (one_word) break;
      if (signed_name) {
        if (word > 0 || !scheme(text_.substr(begin, at - begin))) break;
        continue;
      }
      if (colon) break;
      colon = text_[at - 1] == ':' || text_[at - 1] == '=';
    }
    return end;
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  // A run of the text read once: [begin, end), and for signs the last
  // colon or equals sign in it.
  struct Run {
    std::size_t begin = kNone;
    std::size_t end = kNone;
    std::size_t colon = kNone;
    bool holds(std::size_t at) const { return begin != kNone && at >= begin && at < end; }
  };

  static bool sign(char c) { return static_cast<unsigned char>(c) < 0x80 && !credential_alnum(c) && c != '\n'; }
  static bool scheme(std::string_view word) {
    return std::ranges::all_of(word, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  }

  // The signs from `at` to the next character that is none (`at` itself
  // when it is none); a scan that meets the run read last ends with it.
  const Run& signs_from(std::size_t at) {
    if (signs_.holds(at)) return signs_;
    Run run{at, at, kNone};
    while (run.end < text_.size() && sign(text_[run.end])) {
      if (signs_.begin == run.end) {
        if (signs_.colon != kNone) run.colon = signs_.colon;
        run.end = signs_.end;
        break;
      }
      if (text_[run.end] == ':' || text_[run.end] == '=') run.colon = run.end;
      ++run.end;
    }
    signs_ = run;
    return signs_;
  }

  // The word from `at` to the next blank or line end.
  const Run& word_from(std::size_t at) {
    if (words_.holds(at)) return words_;
    Run run{at, at, kNone};
    while (run.end < text_.size() && !screen_blank(text_[run.end]) && text_[run.end] != '\n') {
      if (words_.begin == run.end) {
        run.end = words_.end;
        break;
      }
      ++run.end;
    }
    words_ = run;
    return words_;
  }

  std::string_view text_;
  std::span<const std::size_t> barriers_;
  Run signs_, words_;
};

// Each credential's name in the text (the Answer words) with its value, in
// order, those that overlap merged.
std::vector<CredentialSpan> credential_names(std::string_view text, std::span<const std::size_t> barriers) {
  const auto list = credential_words(CredentialWords::Answer);
  CredentialValues values(text, barriers);
  std::vector<CredentialSpan> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = ascii_fold(text[i]);
    for (const std::string_view word : list) {
      if (word[0] != c || !word_at(text, i, word)) continue;
      const std::size_t end = values.end_after(i + word.size(), word == "bearer ");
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

// Every name with its secret's value (secret_value_lines), read between
// barriers (rows of a table or a frame that open with a name of their own):
// no name runs into one, no value past one.
std::vector<CredentialSpan> value_lines(std::string_view text, std::span<const std::size_t> barriers) {
  if (barriers.empty()) return secret_value_lines(text);
  std::vector<CredentialSpan> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= barriers.size(); ++i) {
    const std::size_t to = i < barriers.size() ? std::max(barriers[i], from) : text.size();
    for (const CredentialSpan& span : secret_value_lines(text.substr(from, to - from))) {
      out.push_back({from + span.begin, from + span.end});
    }
    from = to;
  }
  return out;
}

bool name_char(char c) { return credential_alnum(c) || c == '-' || c == '_' || c == '.'; }

// A table's row that opens with a name of its own: a word opening with a
// capital, then a colon or an equals sign right after it ("Content-Type:",
// "X-Request-Id="), or the bar of the table's next cell, then a blank or the
// row's end. A sentence broken into rows opens its next row otherwise.
bool opens_with_name(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && screen_blank(text[i])) ++i;
  if (i >= text.size() || text[i] < 'A' || text[i] > 'Z') return false;
  while (i < text.size() && name_char(text[i])) ++i;
  std::size_t sign = 0;
  if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
    sign = 1;
  } else {
    while (i < text.size() && screen_blank(text[i])) ++i;
    // A bar: "|", or one of box drawing (U+2500 to U+257F).
    const std::string_view lead = text.substr(i, 2);
    if (lead.starts_with('|')) {
      sign = 1;
    } else if ((lead == "\xE2\x94" || lead == "\xE2\x95") && i + 3 <= text.size()) {
      sign = 3;
    }
  }
  if (sign == 0) return false;
  return i + sign >= text.size() || screen_blank(text[i + sign]);
}

// Each line joined from its rows (see join_lines).
struct Joined {
  std::string text;
  std::vector<RowRange> rows;
};

// A row this many columns short of the room its client's rows show may
// still be one the client cut: its break fell on a blank, or a wide
// character did not fit.
constexpr std::size_t kBreakSlack = 2;

// A row's text ends within this many columns of its room's end, and ends
// with a credential's opening: its client may have broken the line short
// of a margin it draws without marks.
constexpr std::size_t kOpeningSlack = 2;

class ScreenReading {
 public:
  ScreenReading(std::string_view written, std::span<const RowRange> rows, std::size_t columns)
      : written_(written),
        rows_(rows),
        n_(rows.size()),
        dropped_(n_, false),
        goes_on_(n_, false),
        fills_(n_, false),
        ran_on_(n_, false),
        breaks_(n_, Break::Joined),
        block_last_row_(n_, kNoRow),
        widths_(n_, 0),
        wrapped_(n_) {
    std::vector<std::string_view> shown(n_);
    for (std::size_t i = 0; i < n_; ++i) shown[i] = row(i);
    layout_ = screen_layout(shown, columns);
    lines_go_on();
    lines_end();
  }

  CredentialScreenRows read() {
    read_glued();
    // Each line is read twice: once without the blanks that open the rows
    // it goes on in (a client that breaks its own lines indents them,
    // inside a word too), once as shown (a blank that opens a row is a
    // blank at the break).
    for (const bool indented : {true, false}) {
      const Joined reading = join_lines(indented);
      std::vector<CredentialSpan> spans = control_find_credentials(reading.text);
      drop_slugs(spans, reading);
      mark_spans(reading, spans, [](std::string_view t) { return control_find_credentials(t); }, false);
      // A line naming a credential loses the rows of the name and of its
      // value; the rows it was joined to hold neither and stay.
      const std::vector<std::size_t> stops = barriers(reading);
      const std::vector<CredentialSpan> names = credential_names(reading.text, stops);
      mark_spans(reading, names, [](std::string_view t) { return credential_names(t, {}); }, false);
      const std::vector<CredentialSpan> passwords = value_lines(reading.text, stops);
      mark_spans(reading, passwords, secret_value_lines, false);
      if (indented) {
        if (const auto tail = top_tail(reading)) {
          // The first row's opening: before every other span.
          spans.insert(spans.begin(), *tail);
          mark_rows(std::span(spans.data(), 1), reading.rows, dropped_);
        }
      }
      run_on_after(spans, reading, false);
      run_on_after(names, reading, true);
      run_on_after(passwords, reading, false);
    }
    run_on_after_openings();
    close_breaks();
    return give_back();
  }

 private:
  std::string_view row(std::size_t i) const {
    return written_.substr(rows_[i].begin, rows_[i].end - rows_[i].begin);
  }
  // The row's text, inside its margins.
  std::string_view inner(std::size_t i) const {
    return row(i).substr(layout_[i].begin, layout_[i].end - layout_[i].begin);
  }

  // A row whose text fills its room goes on in the next row, unless the next
  // opens a new numbered line or stands inside another margin at the right.
  // Whatever opens the next row at the left is the screen's: the same
  // margin, none, or a mark a client draws on the rows it wraps alone
  // ("↪ ", "┆ " where the line's first row has "│ "). A row whose break fell
  // on a blank is full too: one blank in its last column after its text. (A
  // terminal also shows as blanks the cells a longer text once held, and a
  // margin at the right pads with them, so more blanks tell nothing.) Joined
  // with that blank, two lines wrongly taken for one still hold their words
  // apart.
  void lines_go_on() {
    for (std::size_t i = 0; i < n_; ++i) {
      const std::size_t room = layout_[i].room;
      const std::size_t width = widths_[i] = text_display_width(trim_blanks_end(inner(i)));
      fills_[i] = width >= room || (width + 1 == room && text_display_width(inner(i)) >= room);
      goes_on_[i] = fills_[i] && i + 1 < n_ && layout_[i + 1].right == layout_[i].right && !layout_[i + 1].numbered;
    }
    // The rows' text as the line's: past a wrap mark opening a row that goes
    // on from the row above, before one closing a row that goes on (and the
    // blank it may stand after).
    for (std::size_t i = 0; i < n_; ++i) {
      std::string_view text = inner(i);
      if (i > 0 && goes_on_[i - 1]) {
        // A viewer numbering every row, those a line wraps to included: a
        // number standing where the row above has one is the screen's.
        const std::size_t number = past_row_number(text);
        if (number > 0 && number == past_row_number(inner(i - 1))) text.remove_prefix(number);
        text.remove_prefix(std::min(past_left_margin(text), text.size()));
      }
      if (const std::size_t mark = goes_on_[i] ? closing_mark_size(text) : 0; mark > 0) {
        text.remove_suffix(mark);
        if (!text.empty() && screen_blank(text.back())) text.remove_suffix(1);
      }
      wrapped_[i] = text;
    }
  }

  // A row that ends short of the room the answer's own rows show (the
  // widest row among those laid out with the same room, rows without a
  // letter or a digit aside: a frame's border) by more than a blank and a
  // wide character meets the next row apart: no client cut a word there,
  // whether it breaks its lines at a blank or a few columns short of the
  // screen (its rows reach that room), so the rows' words are read apart
  // (a name at the row's end may still wait there for its value). When the
  // next row's first word would have fit after it, no client broke the line
  // there at all: unless a name at its end waits for its value on the next
  // line, the row ends its line, and every reading reads the next
  // row on its own. So does a row whose text a border closes when the next
  // stands inside no such border.
  void lines_end() {
    std::vector<std::pair<std::size_t, std::size_t>> shown;  // room, widest row
    const auto widest = [&](std::size_t room) {
      return std::ranges::find(shown, room, &std::pair<std::size_t, std::size_t>::first);
    };
    for (std::size_t i = 0; i < n_; ++i) {
      if (std::ranges::none_of(inner(i), credential_alnum)) continue;
      if (const auto same = widest(layout_[i].room); same == shown.end()) {
        shown.emplace_back(layout_[i].room, widths_[i]);
      } else {
        same->second = std::max(same->second, widths_[i]);
      }
    }
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      if (goes_on_[i] || widths_[i] == 0) continue;
      if (layout_[i].right.count > 0 && layout_[i + 1].right != layout_[i].right) {
        breaks_[i] = Break::LineEnd;
        continue;
      }
      const auto same = widest(layout_[i].room);
      if (same == shown.end()) continue;
      const std::size_t room = std::min(same->second, layout_[i].room);
      if (widths_[i] + kBreakSlack >= room) continue;
      breaks_[i] = Break::Apart;
      const std::string_view next = trim_blanks_end(inner(i + 1));
      const RowEdges starts = row_starts(next);
      const std::size_t start = std::min(*std::ranges::max_element(starts), next.size());
      const std::string_view rest = next.substr(start);
      const std::string_view word = rest.substr(0, std::min(rest.find(' '), rest.size()));
      // A name at the row's end waits for its value on the next row.
      if (credential_name_opening(last_word(trim_blanks_end(inner(i))).second)) continue;
      if (!word.empty() && widths_[i] + 1 + text_display_width(word) <= room) breaks_[i] = Break::LineEnd;
    }
  }

  // A blank at a break ends a word there, and only there does the next row
  // open one. The blanks that close a line go. Read indented, the wrap marks
  // and the blanks that open a row going on go too.
  Joined join_lines(bool indented) const {
    Joined out;
    out.text.reserve(written_.size());
    out.rows.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      std::string_view text = indented ? wrapped_[i] : inner(i);
      if (i > 0 && !goes_on_[i - 1]) out.text += '\n';
      if (!goes_on_[i]) text = trim_blanks_end(text);
      out.rows[i] = {out.text.size(), out.text.size() + text.size()};
      out.text += text;
    }
    return out;
  }

  // Where a value stops in a reading: at each row of a frame or a table
  // that opens with a name of its own, though it goes on from the row
  // before because the rows fill the frame.
  std::vector<std::size_t> barriers(const Joined& reading) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      if (goes_on_[i] && layout_[i].has_margin() && opens_with_name(inner(i + 1))) {
        out.push_back(reading.rows[i + 1].begin);
      }
    }
    return out;
  }

  // Where row `r`'s text opens in a reading, past whatever opens the row
  // (blanks, a number, marks).
  static std::size_t row_opening(const Joined& reading, std::size_t r) {
    const RowRange row = reading.rows[r];
    return row.begin + past_left_margin(std::string_view(reading.text).substr(row.begin, row.end - row.begin));
  }

  // Some reading of what opens `row` ends at `at` (row_starts).
  static bool opens_row(std::string_view row, std::size_t at) {
    const RowEdges starts = row_starts(row);
    return std::ranges::find(starts, at) != starts.end();
  }

  // A row opening with "sk-" and a slug holds no key (slug_opening).
  void drop_slugs(std::vector<CredentialSpan>& spans, const Joined& reading) const {
    std::size_t r = 0;
    std::erase_if(spans, [&](const CredentialSpan& span) {
      while (r < n_ && reading.rows[r].end <= span.begin) ++r;
      if (r >= n_ || span.begin < reading.rows[r].begin) return false;
      const RowRange row = reading.rows[r];
      const std::string_view text = std::string_view(reading.text).substr(row.begin, row.end - row.begin);
      return opens_row(text, span.begin - row.begin) &&
             slug_opening(std::string_view(reading.text.data() + span.begin, span.end - span.begin));
    });
  }

  // The answer's opening may have left the screen inside a credential: the
  // first row's opening word is the tail of a line already cut, and the
  // tail of a credential goes in all its rows, whatever follows it.
  std::optional<CredentialSpan> top_tail(const Joined& reading) const {
    if (n_ == 0) return std::nullopt;
    // Past whatever opens the row: the mark of a row that a line wrapped to.
    const std::size_t begin = row_opening(reading, 0);
    if (begin >= reading.rows[0].end) return std::nullopt;
    const auto end = cut_credential_end(reading.text, begin);
    if (!end) return std::nullopt;
    return CredentialSpan{begin, *end};
  }

  // The row's text reaches its room's end, or comes within `slack` columns of it.
  bool reaches_end(std::size_t i, std::size_t slack) const {
    return fills_[i] || (widths_[i] > 0 && widths_[i] + slack >= layout_[i].room);
  }

  // Fail closed at a row's end: what runs to the end of row `i` may go on in
  // the next row whatever the readings joined (a margin or a wrap mark read
  // otherwise, a line broken short), so the next row goes, and each row
  // after it that is one word to its end; but a row opening with an
  // ordinary word (ordinary_word) is no rest, unless a name waits for its
  // value (`value`): then the next row's first word is that value.
  void run_on(std::size_t i, bool value = false) {
    if (breaks_[i] == Break::LineEnd) return;
    for (std::size_t j = i + 1; j < n_; ++j) {
      // A row already read as a rest: what follows it was read then.
      if (ran_on_[j]) return;
      const std::string_view text = trim_blanks_end(inner(j));
      const RowEdges starts = row_starts(text);
      const std::size_t start = std::min(*std::ranges::max_element(starts), text.size());
      const std::string_view rest = text.substr(start);
      if (!(value && j == i + 1) && ordinary_word(rest.substr(0, std::min(rest.find(' '), rest.size())))) return;
      ran_on_[j] = true;
      dropped_[j] = true;
      if (!std::ranges::none_of(rest, screen_blank) || !reaches_end(j, kOpeningSlack)) return;
    }
  }

  // The spans (in order) that run to the end of a row that reaches its
  // room's end, whether or not the reading joined it to the next: a
  // credential, a name with its value, or waiting for it past a colon ("API
  // key :"). A name's value never runs on into a row that opens with its
  // own name.
  void run_on_after(std::span<const CredentialSpan> spans, const Joined& reading, bool names) {
    std::size_t r = 0;
    for (const CredentialSpan& span : spans) {
      while (r < n_ && reading.rows[r].end < span.end) ++r;
      if (r + 1 >= n_ || span.end <= reading.rows[r].begin || !reaches_end(r, kOpeningSlack)) continue;
      std::size_t end = span.end;
      while (names && end < reading.rows[r].end && static_cast<unsigned char>(reading.text[end]) < 0x80 &&
             !credential_alnum(reading.text[end])) {
        ++end;
      }
      if (end != reading.rows[r].end) continue;
      if (names && opens_with_name(inner(r + 1))) continue;
      run_on(r, names && names_only(std::string_view(reading.text).substr(span.begin, span.end - span.begin)));
    }
  }

  // The last word of a row's text, and where it starts.
  static std::pair<std::size_t, std::string_view> last_word(std::string_view text) {
    std::size_t at = text.size();
    while (at > 0 && !screen_blank(text[at - 1])) --at;
    return {at, text.substr(at)};
  }

  // Rows ending with a credential's opening (a key's prefix and its tail so
  // far, an address cut in its host name, a name waiting for its value),
  // within a little of their room's end, read as the screen shows them
  // whatever the readings joined: the last word, with or without a mark
  // closing the row.
  void run_on_after_openings() {
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      if (!reaches_end(i, kOpeningSlack)) continue;
      const std::string_view text = trim_blanks_end(inner(i));
      auto [at, word] = last_word(text);
      if (word.empty()) continue;
      if (!credential_opening(word)) {
        // Before a mark closing the row, against the text or after a blank.
        const std::size_t mark = closing_mark_size(text);
        if (mark == 0) continue;
        std::tie(at, word) = last_word(trim_blanks_end(text.substr(0, text.size() - mark)));
        if (word.empty() || !credential_opening(word)) continue;
      }
      if (slug_opening(word) && opens_row(text, at)) continue;
      // A name's value never opens a row of a table that names its own.
      const bool name = credential_name_opening(word);
      if (name && opens_with_name(inner(i + 1))) continue;
      dropped_[i] = true;
      run_on(i, name);
    }
  }

  // Fail closed at every break between two rows, whatever their lengths and
  // whatever opens or closes them, from the words on both sides as the
  // screen shows them: the upper row's last word and the lower row's first
  // read as one may hold a credential, or its opening, that neither holds
  // whole; an upper row ending in a credential or in its opening goes on in
  // a lower row whose first word reads as its rest. Both rows go, and so on
  // while the rest runs to its row's end.
  void close_breaks() {
    bool inside = top_row_rest();
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      if (breaks_[i] == Break::LineEnd) {
        inside = false;
        continue;
      }
      const std::string_view upper = row(i), lower = row(i + 1);
      const RowEdges lower_ends = row_ends(lower);
      const std::size_t lower_end = lower_ends.at[lower_ends.count - 1];
      bool cut = false, on = false;
      for (const std::size_t end : row_ends(upper)) {
        const std::string_view u = last_word(upper.substr(0, end)).second;
        Ending ending = ending_of(upper, u);
        // The rest of a credential running to the row's end: the row's word
        // is no more than its part.
        if (inside && ending == Ending::Word) ending = Ending::Opening;
        for (const std::size_t start : row_starts(lower)) {
          if (start >= lower_end) continue;
          std::size_t stop = start;
          while (stop < lower.size() && !screen_blank(lower[stop])) ++stop;
          const bool whole = stop >= lower_end;
          const BreakRead read = read_break(u, lower.substr(start, std::min(stop, lower_end) - start), whole, ending);
          cut = cut || read.cut;
          on = on || (read.cut && read.to_end && whole);
        }
      }
      if (cut) dropped_[i] = dropped_[i + 1] = true;
      inside = on;
    }
  }

  // Fail closed at every break for the readings that find a secret over
  // more than a word (a key block, a name with its value, a password; the
  // table's shapes are read from the words at each break, close_breaks):
  // the rows read as one line past whatever opens and closes them, the
  // words at each break read as one, and apart for a break that fell on a
  // blank. Signs opening or closing a row are read both as the screen's and
  // as the text's ("mot de passe :" at a row's end). A secret found across
  // a break goes with every row it stands in (mark_spans).
  void read_glued() {
    // Each row's words, past what may open and close it, and past its
    // blanks only.
    std::vector<std::array<std::string_view, 3>> words(n_);
    bool differs = false;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view text = inner(i);
      const RowEdges starts = row_starts(text);
      const std::size_t shallow_end = trim_blanks_end(text).size();
      std::size_t begin = *std::ranges::max_element(starts), end = end_before_marks(text);
      if (begin >= end) {
        // Marks alone past what opens the row: ASCII ones are the text's
        // ("+++ --\"" closing an armour line), drawn ones the screen's (a
        // frame's border).
        begin = starts.at[0];
        for (const std::size_t at : starts) begin = at < shallow_end ? std::max(begin, at) : begin;
        end = shallow_end;
        if (std::ranges::none_of(text.substr(begin, end - std::min(begin, end)),
                                 [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; })) {
          begin = end;
        }
      }
      // A name's sign after a blank closing the row is the text's.
      std::size_t sign = end;
      while (sign < shallow_end && screen_blank(text[sign])) ++sign;
      const std::size_t signed_end = sign < shallow_end && (text[sign] == ':' || text[sign] == '=') ? sign + 1 : end;
      // A name's sign opening the row past its marks is the text's too
      // ("+++  : valeur", "-> = valeur"): a name cut right before it.
      std::size_t signed_begin = begin;
      for (const std::size_t at : starts) {
        const bool lone_sign = (text[at] == ':' || text[at] == '=') && (at + 1 == text.size() || screen_blank(text[at + 1]));
        if (at < begin && lone_sign && (signed_begin == begin || at > signed_begin)) signed_begin = at;
      }
      const auto part = [&](std::size_t from, std::size_t to) { return text.substr(from, to - std::min(from, to)); };
      words[i] = {part(begin, end), part(signed_begin, signed_end), part(starts.at[0], shallow_end)};
      differs = differs || begin != starts.at[0] || end != shallow_end;
    }
    std::vector<std::size_t> barriers;
    for (const Glue glue : {Glue::Deep, Glue::DeepApart, Glue::ShallowApart}) {
      if (glue == Glue::ShallowApart && !differs) break;
      const Joined glued = glue_rows(words, glue);
      barriers.clear();
      for (std::size_t i = 1; i < n_; ++i) {
        if (opens_with_name(inner(i))) barriers.push_back(glued.rows[i].begin);
      }
      // The table's shapes are read at each break from its words
      // (close_breaks); its key blocks span lines, and no mark opening a
      // row stands inside one.
      if (glue != Glue::ShallowApart) {
        const std::vector<CredentialSpan> blocks = control_find_private_key_blocks(glued.text);
        mark_spans(glued, blocks, [](std::string_view t) { return control_find_private_key_blocks(t); }, true);
        note_block_ends(glued, blocks);
      }
      mark_spans(glued, credential_names(glued.text, barriers), [](std::string_view t) { return credential_names(t, {}); },
                 true);
      // A name and its value stop at a framed row opening with its own name
      // alone: a row of a table that a name cut in two opens is none.
      mark_spans(glued, value_lines(glued.text, this->barriers(glued)), secret_value_lines, true);
    }
  }

  // The last row of each key block that closes in the glued rows, by its
  // first row: the rows read as lines may not see it close, its closing
  // line cut where no layout joins it ("-----" | "  15 │ ↪ END ...").
  void note_block_ends(const Joined& glued, std::span<const CredentialSpan> blocks) {
    std::size_t first = 0, last = 0;
    for (const CredentialSpan& block : blocks) {
      if (block.end >= glued.text.size()) continue;
      while (first < n_ && glued.rows[first].end <= block.begin) ++first;
      last = std::max(last, first);
      while (last + 1 < n_ && glued.rows[last + 1].begin < block.end) ++last;
      if (first >= n_) break;
      std::size_t& noted = block_last_row_[first];
      noted = noted == kNoRow ? last : std::max(noted, last);
    }
  }

  // How rows are glued: past what may open them (marks, numbers) and before
  // the marks that may close them, their words joined; the same apart, a
  // name's sign closing a row kept ("mot de passe :"); or past their blanks
  // only, apart, so that signs opening a row stay the text's ("= valeur").
  enum class Glue : std::uint8_t { Deep, DeepApart, ShallowApart };

  // The rows' words one after the other; a blank row stands apart, as a
  // line feed.
  Joined glue_rows(std::span<const std::array<std::string_view, 3>> words, Glue glue) const {
    Joined out;
    out.text.reserve(written_.size() + n_);
    out.rows.resize(n_);
    bool last_empty = true;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view row_words = words[i][static_cast<std::size_t>(glue)];
      if (i > 0) {
        if (row_words.empty() || last_empty || breaks_[i - 1] == Break::LineEnd) {
          out.text += '\n';
        } else if (glue != Glue::Deep || breaks_[i - 1] == Break::Apart) {
          out.text += ' ';
        }
      }
      out.rows[i] = {out.text.size(), out.text.size() + row_words.size()};
      out.text += row_words;
      last_empty = row_words.empty();
    }
    return out;
  }

  // Marks the rows that the spans a reader found in `reading` stand in
  // (`across_only`: only the spans that run across a break). Where the row
  // a span opens in, read alone, holds the same secret to its end (a key, a
  // password's value), what the reading joined after it may be an ordinary
  // word that only follows it: the secret goes on only through a next row
  // whose first word is none (ordinary_word), or past that word, and so on.
  // A secret that no row holds alone goes on at its first break whatever
  // follows, a name waiting there for its value too.
  template <typename Reader>
  void mark_spans(const Joined& reading, std::span<const CredentialSpan> spans, Reader read_alone, bool across_only) {
    const std::string_view text = reading.text;
    std::size_t r = 0;
    for (const CredentialSpan& span : spans) {
      while (r < n_ && reading.rows[r].end <= span.begin) ++r;
      if (r >= n_) break;
      if (span.begin < reading.rows[r].begin) {
        // Opening between rows: every row it reaches.
        for (std::size_t k = r; !across_only && k < n_ && reading.rows[k].begin < span.end; ++k) dropped_[k] = true;
        continue;
      }
      if (!across_only) dropped_[r] = true;
      if (r + 1 >= n_ || span.end <= reading.rows[r].end) continue;
      const RowRange upper = reading.rows[r];
      const std::string_view alone = text.substr(upper.begin, upper.end - upper.begin);
      const std::size_t at = span.begin - upper.begin;
      bool across = true, closed = false;
      for (const CredentialSpan& own : read_alone(alone)) {
        if (own.begin != at) continue;
        closed = closed_on_row(alone, own);
        across = own.end < alone.size() || names_only(alone.substr(own.begin, own.end - own.begin));
      }
      if (closed) continue;
      // A block that runs to the end of the text here closes where the
      // glued rows read it closing.
      const std::size_t last = span.end >= text.size() && block_last_row_[r] != kNoRow ? block_last_row_[r] : n_ - 1;
      for (std::size_t k = r; k < last && span.end > reading.rows[k + 1].begin; ++k) {
        const RowRange lower = reading.rows[k + 1];
        std::size_t word_end = lower.begin;
        while (word_end < lower.end && !screen_blank(text[word_end])) ++word_end;
        // A frame's client breaks a line at its border: what fills a framed
        // row goes on in the next, whatever word opens it.
        const bool framed = goes_on_[k] && layout_[k].right.count > 0;
        const bool goes_on = across || framed || span.end > word_end ||
                             !ordinary_word(text.substr(lower.begin, word_end - lower.begin));
        if (!goes_on) break;
        dropped_[k] = dropped_[k + 1] = true;
        across = false;
      }
    }
  }

  // A secret that its row closes: a quote or a bracket after it or ending
  // it, or a blank and more text after it. It has no rest on the next row.
  static bool closed_on_row(std::string_view row, CredentialSpan own) {
    constexpr std::string_view kClosing = "\"'`)]}>";
    if (own.end < row.size()) {
      if (kClosing.find(row[own.end]) != std::string_view::npos) return true;
      return screen_blank(row[own.end]) && !trim_blanks_end(row.substr(own.end)).empty();
    }
    return own.end > own.begin && kClosing.find(row[own.end - 1]) != std::string_view::npos;
  }

  // A name of the Answer words alone, its value not read yet.
  static bool names_only(std::string_view span) {
    return std::ranges::any_of(credential_words(CredentialWords::Answer), [&](std::string_view word) {
      return span.size() == word.size() && word_at(span, 0, word);
    });
  }

  struct BreakRead {
    bool cut = false;     // the words hold a credential, or its opening, across the break
    bool to_end = false;  // it runs to the lower word's end
  };

  // What the upper row's last word ends in.
  enum class Ending : std::uint8_t { Word, Opening, Credential };

  // The upper word `u` and the lower word `l` of a break; `whole`: `l` is
  // all of its row. A whole credential that `u` ends in goes on only in a
  // lower word that reads as its rest: an ordinary word after it is none.
  static BreakRead read_break(std::string_view u, std::string_view l, bool whole, Ending ending) {
    if (l.empty()) return {};
    BreakRead out;
    if (ending != Ending::Credential) {
      std::string joined;
      joined.reserve(u.size() + l.size());
      joined.append(u).append(l);
      std::optional<std::vector<CredentialSpan>> own;  // what `u` holds alone, once asked
      for (const CredentialSpan& span : control_find_credentials(joined)) {
        if (span.begin >= u.size() || span.end <= u.size()) continue;
        // What `u` holds whole, a slug opening its row among them, goes on
        // only in a rest (below): an ordinary word after it is none.
        if (!own) own = control_find_credentials(u);
        if (std::ranges::any_of(*own, [&](const CredentialSpan& o) { return o.begin == span.begin; })) continue;
        out.cut = true;
        out.to_end = out.to_end || span.end == joined.size();
      }
      // An opening ends at its row's end: cut there, its rest is on the
      // next. One that `u` holds whole is read by its rest, below.
      if (!out.cut && whole && !u.empty() && credential_opening(joined) && !credential_opening(l) &&
          (ending == Ending::Opening || !credential_opening(u))) {
        out = {true, true};
      }
      if (out.cut) return out;
    }
    if (ending == Ending::Word) return out;
    if (const auto end = cut_credential_end(l, 0)) return {true, *end == l.size()};
    if (ordinary_word(l)) return out;
    std::size_t run = 0;
    while (run < l.size() && credential_char(l[run])) ++run;
    return {true, run == l.size()};
  }

  // What the last word `u` of the row `shown` ends in; a slug opening the
  // row is no credential (slug_opening).
  static Ending ending_of(std::string_view shown, std::string_view u) {
    if (u.empty()) return Ending::Word;
    if (opens_row(shown, static_cast<std::size_t>(u.data() - shown.data())) && slug_opening(u)) return Ending::Word;
    const std::vector<CredentialSpan> spans = control_find_credentials(u);
    if (!spans.empty() && spans.back().end == u.size()) return Ending::Credential;
    return credential_opening(u) ? Ending::Opening : Ending::Word;
  }

  // The first row opens with the rest of a credential cut at the screen's
  // top (cut_credential_end), past whatever opens it: it goes; when that
  // rest runs to the row's end, the next row is read as its rest too.
  bool top_row_rest() {
    if (n_ == 0) return false;
    const std::string_view shown = row(0);
    const RowEdges ends = row_ends(shown);
    const std::string_view text = shown.substr(0, ends.at[ends.count - 1]);
    bool on = false;
    for (const std::size_t start : row_starts(shown)) {
      if (start >= text.size()) continue;
      if (const auto end = cut_credential_end(text, start)) {
        dropped_[0] = true;
        on = on || *end == text.size();
      }
    }
    return on;
  }

  // A kept part of a line, one of whose rows read alone as a line would not
  // be kept, is given back glued on its line's previous row.
  CredentialScreenRows give_back() {
    CredentialScreenRows out{std::move(dropped_), std::vector<bool>(n_, false), {}};
    for (std::size_t first = 0; first < n_;) {
      std::size_t last = first;
      while (goes_on_[last]) ++last;
      for (std::size_t a = first; a <= last;) {
        if (out.dropped[a]) {
          ++a;
          continue;
        }
        std::size_t b = a;
        while (b < last && !out.dropped[b + 1]) ++b;
        bool alone = false;
        for (std::size_t i = a; i <= b && b > a && !alone; ++i) {
          alone = control_holds_credential(row(i)) || control_names_credential(row(i), CredentialWords::Answer);
        }
        for (std::size_t i = a + 1; i <= b && alone; ++i) out.glued[i] = true;
        a = b + 1;
      }
      first = last + 1;
    }
    // A line's rows given back as one: each as the line holds it. Its first
    // row keeps a margin that the next row does not repeat (a diff's sign, a
    // mark a client draws on first rows only): the screen's or not, it is
    // the line's start.
    out.text.assign(wrapped_.begin(), wrapped_.end());
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      if (!goes_on_[i] || (i > 0 && goes_on_[i - 1]) || layout_[i].left == layout_[i + 1].left) continue;
      out.text[i] = row(i).substr(0, text_end(i));
    }
    // A row opening with "sk-" and a slug (slug_opening) right after a row
    // ending inside a word is the rest of that word, though no layout
    // joined them (a client that breaks its lines short of the screen):
    // alone, a later reader would take it for a key.
    for (std::size_t i = 1; i < n_; ++i) {
      if (out.glued[i] || out.dropped[i] || out.dropped[i - 1] || goes_on_[i - 1]) continue;
      const std::string_view above = trim_blanks_end(wrapped_[i - 1]);
      if (above.empty() || !credential_alnum(above.back())) continue;
      const std::string_view shown = row(i).substr(0, text_end(i));
      const RowEdges starts = row_starts(shown);
      const auto slug_at = std::ranges::find_if(starts, [&](std::size_t at) {
        std::size_t end = at;
        while (end < shown.size() && (credential_alnum(shown[end]) || shown[end] == '-' || shown[end] == '_')) ++end;
        return slug_opening(shown.substr(at, end - at));
      });
      if (slug_at == starts.end()) continue;
      const std::string_view rest = shown.substr(*slug_at);
      out.glued[i] = true;
      out.text[i] = rest;
      if (!out.glued[i - 1]) out.text[i - 1] = trim_blanks_end(row(i - 1).substr(0, text_end(i - 1)));
    }
    return out;
  }

  // Where row `i`'s text ends as its line holds it (see lines_go_on), in
  // bytes of the row.
  std::size_t text_end(std::size_t i) const {
    return static_cast<std::size_t>(wrapped_[i].data() + wrapped_[i].size() - row(i).data());
  }

  std::string_view written_;
  std::span<const RowRange> rows_;
  std::size_t n_;
  std::vector<ScreenRow> layout_;
  std::vector<bool> dropped_, goes_on_, fills_, ran_on_;
  // How each row meets the next (see lines_end).
  enum class Break : std::uint8_t { Joined, Apart, LineEnd };
  std::vector<Break> breaks_;
  static constexpr std::size_t kNoRow = std::string_view::npos;
  std::vector<std::size_t> block_last_row_;  // see note_block_ends
  std::vector<std::size_t> widths_;  // each row's text, in columns, its closing blanks left out
  std::vector<std::string_view> wrapped_;  // each row's text as its line holds it (see lines_go_on)
};

}  // namespace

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
  out = ScreenReading(written, ranges, columns).read();
  // The texts as views of the caller's rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto offset = static_cast<std::size_t>(out.text[i].data() - (written.data() + ranges[i].begin));
    out.text[i] = rows[i].substr(offset, out.text[i].size());
  }
  return out;
}

}  // namespace corvane
