#include "control/screen_margins.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/text.hpp"
#include "platform/text_chars.hpp"

namespace corvane::credential_detail {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A character that can draw a margin: shown, and no letter, digit or blank.
bool mark_char(char32_t c) {
  if (c < 0x21 || (c >= 0x7F && c < 0xA0)) return false;
  return !text_is_letter_or_digit(c) && !text_is_white_space(c);
}

// The marks that may stand for a margin on one side of a row, with where
// the text starts (at the left) or ends (at the right) inside each of them.
struct MarginSide {
  MarginMarks marks;
  std::array<std::uint32_t, kMarginMarksMax> byte{};    // the text's first byte, or the byte after its last
  std::array<std::uint32_t, kMarginMarksMax> column{};  // the column of that byte
};

struct RowCandidates {
  MarginSide left;
  MarginSide right;
  bool numbered = false;
  std::size_t lead = 0;  // the blanks that open the row, in bytes
};

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

RowCandidates row_candidates(std::string_view row) {
  // Margins stand within a screen's width: a row past this is read as text.
  row = row.substr(0, std::min<std::size_t>(row.size(), UINT32_MAX / 2));
  const std::string_view shown = trim_blanks_end(row);
  RowCandidates out;
  std::size_t i = 0;
  while (i < shown.size() && screen_blank(shown[i])) ++i;
  out.lead = i;
  std::size_t column = i;
  if (i < shown.size() && ascii_digit(shown[i])) {
    // A row number, as a code viewer sets before its gutter: a blank after it.
    std::size_t j = i;
    while (j < shown.size() && ascii_digit(shown[j])) ++j;
    if (j < shown.size() && screen_blank(shown[j])) {
      while (j < shown.size() && screen_blank(shown[j])) ++j;
      column += j - i;
      i = j;
      out.numbered = true;
    } else {
      i = shown.size();  // a word of the text: no margin at the left
    }
  }
  MarginSide& left = out.left;
  while (left.marks.count < kMarginMarksMax && i < shown.size()) {
    const TextChar c = text_char_at(shown, i);
    const std::size_t after = i + c.size;
    if (!mark_char(c.code) || (after < shown.size() && !screen_blank(shown[after]))) break;
    const std::size_t k = left.marks.count++;
    left.marks.marks[k] = {narrow(column), c.code};
    // One blank goes with the mark; more are the text's own indentation.
    i = after < shown.size() ? after + 1 : after;
    column += text_display_width(shown.substr(after - c.size, c.size)) + 1;
    left.byte[k] = narrow(i);
    left.column[k] = narrow(column);
  }
  if (left.marks.count == 0) out.numbered = false;

  MarginSide& right = out.right;
  std::size_t end = shown.size();
  if (end <= out.lead || !mark_char(text_char_before(shown, end).code)) return out;
  const std::size_t width = text_display_width(shown);
  std::size_t inside = 0;  // the columns right of `end`
  while (right.marks.count < kMarginMarksMax && end > out.lead) {
    const TextChar c = text_char_before(shown, end);
    const std::size_t at = end - c.size;
    // A mark alone on its row, blanks before it, is a left one.
    if (!mark_char(c.code) || at <= out.lead || !screen_blank(shown[at - 1])) break;
    inside += text_display_width(shown.substr(at, c.size));
    const std::size_t k = right.marks.count++;
    right.marks.marks[k] = {narrow(width - inside), c.code};
    ++inside;
    right.byte[k] = narrow(at - 1);
    right.column[k] = narrow(width - inside);
    end = at - 1;
  }
  return out;
}

std::size_t common_marks(const MarginMarks& a, const MarginMarks& b) {
  std::size_t k = 0;
  while (k < a.count && k < b.count && a.marks[k] == b.marks[k]) ++k;
  return k;
}

MarginMarks first_marks(const MarginMarks& marks, std::size_t count) {
  MarginMarks out;
  out.count = count;
  std::copy_n(marks.marks.begin(), count, out.marks.begin());
  return out;
}

}  // namespace

bool MarginMarks::operator==(const MarginMarks& other) const {
  return count == other.count && std::equal(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(count),
                                            other.marks.begin());
}

std::vector<ScreenRow> screen_layout(std::span<const std::string_view> rows, std::size_t columns) {
  const std::size_t n = rows.size();
  std::vector<ScreenRow> out(n);
  // Each row is read against its neighbours: three rows' marks at a time.
  std::array<RowCandidates, 3> window;
  if (n > 0) window[1] = row_candidates(rows[0]);
  for (std::size_t i = 0; i < n; ++i) {
    window[2] = i + 1 < n ? row_candidates(rows[i + 1]) : RowCandidates{};
    const RowCandidates& c = window[1];
    const auto shared = [&](MarginSide RowCandidates::* side) {
      std::size_t k = 0;
      if (i > 0) k = common_marks((c.*side).marks, (window[0].*side).marks);
      if (i + 1 < n) k = std::max(k, common_marks((c.*side).marks, (window[2].*side).marks));
      return k;
    };
    std::size_t left = shared(&RowCandidates::left);
    std::size_t right = shared(&RowCandidates::right);
    if (left == 0 && right == 0 && c.left.marks.count > 0 && c.right.marks.count > 0 &&
        c.left.marks.marks[0].glyph == c.right.marks.marks[0].glyph) {
      left = right = 1;  // a frame one row high
    }
    // A text stands between the two margins.
    while (left > 0 && right > 0 && c.right.byte[right - 1] < c.left.byte[left - 1]) --right;
    ScreenRow& row = out[i];
    row.left = first_marks(c.left.marks, left);
    row.right = first_marks(c.right.marks, right);
    row.numbered = c.numbered && left > 0;
    row.begin = left > 0 ? c.left.byte[left - 1] : 0;
    row.end = right > 0 ? c.right.byte[right - 1] : rows[i].size();
    row.end = std::max(row.end, row.begin);
    const std::size_t start = left > 0 ? c.left.column[left - 1] : 0;
    const std::size_t limit = right > 0 ? c.right.column[right - 1] : columns;
    row.room = limit > start ? limit - start : 0;
    window[0] = window[1];
    window[1] = window[2];
  }
  return out;
}

std::size_t past_left_margin(std::string_view row) {
  const RowCandidates c = row_candidates(row);
  std::size_t at = c.left.marks.count > 0 ? c.left.byte[c.left.marks.count - 1] : c.lead;
  for (;;) {
    while (at < row.size() && screen_blank(row[at])) ++at;
    if (at >= row.size()) return at;
    const TextChar c = text_char_at(row, at);
    if (!mark_char(c.code)) return at;
    // Marks, then a blank ("+++ ", "··· ", "-> "): an editor's mark on the
    // rows it wraps, however wide and whatever draws it.
    std::size_t end = at + c.size;
    for (TextChar m; end < row.size() && mark_char((m = text_char_at(row, end)).code);) end += m.size;
    if (end >= row.size() || screen_blank(row[end])) {
      at = end;
      continue;
    }
    // A wrap mark drawn right against the text ("↪text"): no credential
    // holds a character outside ASCII, so none is taken away with it.
    for (TextChar m; at < end && (m = text_char_at(row, at)).code >= 0x80;) at += m.size;
    return at;
  }
}

std::size_t past_row_number(std::string_view row) {
  std::size_t at = 0;
  while (at < row.size() && screen_blank(row[at])) ++at;
  const std::size_t digits = at;
  while (at < row.size() && ascii_digit(row[at])) ++at;
  if (at == digits) return 0;
  for (TextChar c; at < row.size() && mark_char((c = text_char_at(row, at)).code);) at += c.size;
  if (at >= row.size() || !screen_blank(row[at])) return 0;
  while (at < row.size() && screen_blank(row[at])) ++at;
  return at;
}

RowEdges row_starts(std::string_view row) {
  RowEdges out;
  const auto add = [&](std::size_t at) {
    if (std::ranges::find(out, at) == out.end()) out.at[out.count++] = at;
  };
  std::size_t at = 0;
  while (at < row.size() && screen_blank(row[at])) ++at;
  add(at);
  add(past_left_margin(row));
  // Past each word of digits and marks only, then blanks ("  13 ", "13: ",
  // "[  12] ", "  13 │ ↪ "): whatever a client numbers or marks its rows
  // with, those a line wraps to included.
  for (std::size_t word = at; out.count < out.at.size();) {
    std::size_t end = word;
    for (TextChar c; end < row.size() && !screen_blank(row[end]); end += c.size) {
      c = text_char_at(row, end);
      if (!ascii_digit(row[end]) && !mark_char(c.code)) return out;
    }
    while (end < row.size() && screen_blank(row[end])) ++end;
    if (end >= row.size() || end == word) return out;
    add(end);
    word = end;
  }
  return out;
}

std::size_t end_before_marks(std::string_view row) {
  std::size_t end = trim_blanks_end(row).size();
  for (;;) {
    std::size_t at = end;
    for (TextChar c; at > 0 && mark_char((c = text_char_before(row, at)).code);) at -= c.size;
    if (at == end || at == 0 || !screen_blank(row[at - 1])) break;
    end = trim_blanks_end(row.substr(0, at)).size();
  }
  while (const std::size_t mark = closing_mark_size(row.substr(0, end))) {
    end -= mark;
    if (row[end] == '\\') break;
  }
  return end;
}

RowEdges row_ends(std::string_view row) {
  RowEdges out;
  out.at[out.count++] = trim_blanks_end(row).size();
  const std::size_t end = end_before_marks(row);
  if (end != out.at[0]) out.at[out.count++] = end;
  // An ASCII mark against the text ("abc|", "abc$"): the text's own sign
  // or a client's, read both ways.
  if (end >= 2 && !screen_blank(row[end - 2])) {
    if (const auto last = static_cast<unsigned char>(row[end - 1]); last < 0x80 && mark_char(last))
      out.at[out.count++] = end - 1;
  }
  return out;
}

std::size_t closing_mark_size(std::string_view text) {
  if (text.empty()) return 0;
  const TextChar c = text_char_before(text, text.size());
  // ASCII signs but the backslash are the text's own ("-", "/", ","): a
  // line cut after them keeps them.
  return mark_char(c.code) && (c.code >= 0x80 || c.code == '\\') ? c.size : 0;
}

}  // namespace corvane::credential_detail
