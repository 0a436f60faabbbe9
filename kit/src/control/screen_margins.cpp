#include "control/screen_margins.hpp"

#include <algorithm>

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
  std::array<std::size_t, kMarginMarksMax> byte{};    // the text's first byte, or the byte after its last
  std::array<std::size_t, kMarginMarksMax> column{};  // the column of that byte
};

struct RowCandidates {
  MarginSide left;
  MarginSide right;
  bool numbered = false;
  std::size_t lead = 0;  // the blanks that open the row, in bytes
};

RowCandidates row_candidates(std::string_view row) {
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
    const std::string_view glyph = shown.substr(i, c.size);
    const std::size_t k = left.marks.count++;
    left.marks.marks[k] = {column, glyph};
    // One blank goes with the mark; more are the text's own indentation.
    left.byte[k] = after < shown.size() ? after + 1 : after;
    left.column[k] = column + text_display_width(glyph) + 1;
    i = left.byte[k];
    column = left.column[k];
  }
  if (left.marks.count == 0) out.numbered = false;

  MarginSide& right = out.right;
  const std::size_t width = text_display_width(shown);
  std::size_t end = shown.size(), inside = 0;  // `inside`: the columns right of `end`
  while (right.marks.count < kMarginMarksMax && end > out.lead) {
    const TextChar c = text_char_before(shown, end);
    const std::size_t at = end - c.size;
    // A mark alone on its row, blanks before it, is a left one.
    if (!mark_char(c.code) || at <= out.lead || !screen_blank(shown[at - 1])) break;
    const std::string_view glyph = shown.substr(at, c.size);
    inside += text_display_width(glyph);
    const std::size_t k = right.marks.count++;
    right.marks.marks[k] = {width - inside, glyph};
    ++inside;
    right.byte[k] = at - 1;
    right.column[k] = width - inside;
    end = at - 1;
  }
  return out;
}

std::size_t common_marks(const MarginMarks& a, const MarginMarks& b) {
  std::size_t k = 0;
  while (k < a.count && k < b.count && a.marks[k] == b.marks[k]) ++k;
  return k;
}

// The marks a row shares with a neighbour, the more of the two.
std::size_t shared_marks(std::span<const RowCandidates> rows, std::size_t i, MarginSide RowCandidates::* side) {
  std::size_t k = 0;
  if (i > 0) k = common_marks((rows[i].*side).marks, (rows[i - 1].*side).marks);
  if (i + 1 < rows.size()) k = std::max(k, common_marks((rows[i].*side).marks, (rows[i + 1].*side).marks));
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
  std::vector<RowCandidates> candidates(n);
  for (std::size_t i = 0; i < n; ++i) candidates[i] = row_candidates(rows[i]);
  std::vector<ScreenRow> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const RowCandidates& c = candidates[i];
    std::size_t left = shared_marks(candidates, i, &RowCandidates::left);
    std::size_t right = shared_marks(candidates, i, &RowCandidates::right);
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
  }
  return out;
}

std::size_t past_left_margin(std::string_view row) {
  const RowCandidates c = row_candidates(row);
  std::size_t at = c.left.marks.count > 0 ? c.left.byte[c.left.marks.count - 1] : c.lead;
  while (at < row.size() && screen_blank(row[at])) ++at;
  return at;
}

}  // namespace corvane::credential_detail
