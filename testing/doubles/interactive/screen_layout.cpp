#include "screen_layout.hpp"

#include <algorithm>
#include <optional>

namespace interactive_double {
namespace {

// Opens a transcript line that `set frame on` laid out in a frame; each
// other layout has a mark of its own. The margins of `set frame margin` and
// the gutter of `set frame numbered` follow their mark (a first row's left,
// the other rows' left, the right, the mark closing a row that goes on), each
// ended by kField, then the line's text.
constexpr char kFramed = '\x01';
constexpr char kGutter = '\x02';
constexpr char kRightBorder = '\x03';
constexpr char kQuote = '\x04';
constexpr char kMargin = '\x05';
constexpr char kField = '\x1f';
// Stands in a margin for the number of the row it opens on the screen.
constexpr char kRowNumber = '\x06';
constexpr int kNumberWidth = 4;

// The code point of the UTF-8 sequence at `i`, and its size.
std::pair<char32_t, std::size_t> decode_at(const std::string& s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t n = std::min(utf8_len(lead), s.size() - i);
  if (n == 1) return {lead, 1};
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

int code_point_width(char32_t cp) {
  const auto in = [cp](char32_t a, char32_t b) { return cp >= a && cp <= b; };
  if (in(0x0300, 0x036F) || in(0x200B, 0x200F) || in(0x20D0, 0x20FF) || in(0xFE00, 0xFE0F)) return 0;
  if (in(0x1100, 0x115F) || in(0x2E80, 0xA4CF) || in(0xAC00, 0xD7A3) || in(0xF900, 0xFAFF) ||
      in(0xFE30, 0xFE4F) || in(0xFF00, 0xFF60) || in(0xFFE0, 0xFFE6) || in(0x1F300, 0x1F64F) ||
      in(0x1F900, 0x1F9FF) || in(0x20000, 0x3FFFD))
    return 2;
  return 1;
}

// The border row of a frame `cols` wide between two corners.
std::string frame_border(int cols, const char* left, const char* right) {
  std::string row = left;
  for (int i = 2; i < cols; ++i) row += "\u2500";
  return row + right;
}

// A line drawn beside margins of its own, no border above or below it: its
// first row behind `first_left`, the others behind `left`, each before
// `right` (the text padded with blanks to it); each row that goes on closed
// by `close` in the last column before `right`.
struct Margins {
  std::string first_left, left, right, close, text;
};

// The margins of a transcript line laid out with them, none for another.
std::optional<Margins> margins_of(const std::string& line) {
  if (line.empty()) return std::nullopt;
  const std::string rest = line.substr(1);
  switch (line[0]) {
    case kGutter: return Margins{"\u2502 ", "\u2502 ", "", "", rest};
    case kQuote: return Margins{"> ", "> ", "", "", rest};
    case kRightBorder: return Margins{"", "", " \u2502", "", rest};
    case kMargin: {
      std::string fields[4];
      std::size_t at = 0;
      for (auto& field : fields) {
        const auto end = rest.find(kField, at);
        if (end == std::string::npos) return std::nullopt;
        field = rest.substr(at, end - at);
        at = end + 1;
      }
      return Margins{fields[0], fields[1], fields[2], fields[3], rest.substr(at)};
    }
    default: return std::nullopt;
  }
}

// Cuts a line into rows of `first` characters, then `next`.
std::vector<std::string> break_rows(const std::string& line, int first, int next) {
  std::vector<std::string> out(1);
  int count = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(line[i])), line.size() - i);
    if (count == (out.size() == 1 ? first : next)) {
      out.emplace_back();
      count = 0;
    }
    out.back().append(line, i, n);
    ++count;
    i += n;
  }
  return out;
}

}  // namespace

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

int char_count(const std::string& s) {
  int n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

int display_width(const std::string& s) {
  int width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = decode_at(s, i);
    width += code_point_width(cp);
    i += n;
  }
  return width;
}

std::vector<std::string> wrap(const std::string& line, int cols, int indent) {
  std::vector<std::string> out;
  std::string cur;
  int count = 0;
  indent = std::clamp(indent, 0, cols - 1);
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = std::min(utf8_len(static_cast<unsigned char>(line[i])), line.size() - i);
    if (count == cols) {
      out.push_back(cur);
      cur.assign(static_cast<std::size_t>(indent), ' ');
      count = indent;
    }
    cur.append(line, i, n);
    ++count;
    i += n;
  }
  out.push_back(cur);
  return out;
}

std::string mark_line(const LineLayout& layout, const std::string& line) {
  const std::string& f = layout.frame;
  if (f == "on") return kFramed + line;
  if (f == "left") return kGutter + line;
  if (f == "right") return kRightBorder + line;
  if (f == "quote") return kQuote + line;
  const auto margins = [&](const std::string& first, const std::string& left, const std::string& right) {
    return kMargin + first + kField + left + kField + right + kField + layout.wrap_close + kField + line;
  };
  if (f == "margin")
    return margins(layout.margin_first.value_or(layout.margin_left), layout.margin_left, layout.margin_right);
  if (f == "numbered") {
    // The number right-aligned in four columns at least, as code viewers
    // draw it; the rows that go on show blanks where it stands.
    std::string number = std::to_string(layout.number);
    if (number.size() < kNumberWidth) number.insert(0, kNumberWidth - number.size(), ' ');
    const auto mark = [](const std::string& m) { return m == "none" ? std::string(" ") : m; };
    const std::string next = mark(layout.gutter_next_mark.value_or(layout.gutter_mark));
    if (layout.number_rows) {
      const std::string row_number(1, kRowNumber);
      return margins(row_number + " " + mark(layout.gutter_mark) + " ", row_number + " " + next + " ", "");
    }
    return margins(number + " " + mark(layout.gutter_mark) + " ", std::string(number.size() + 1, ' ') + next + " ", "");
  }
  return line;
}

void lay_out(std::vector<std::string>& rows, const std::string& line, int cols, int indent, bool& framed) {
  if (auto m = margins_of(line)) {
    // A margin numbering its row: the row's number on the screen, in four columns.
    const auto numbered = [](std::string margin, std::size_t row) {
      if (const auto at = margin.find(kRowNumber); at != std::string::npos) {
        std::string number = std::to_string(row);
        if (number.size() < kNumberWidth) number.insert(0, kNumberWidth - number.size(), ' ');
        margin.replace(at, 1, number);
      }
      return margin;
    };
    // Each row's room is what its own margins leave, and the closing mark's column.
    const int others = cols - display_width(m->right) - display_width(m->close);
    const int first = others - display_width(numbered(m->first_left, 0)),
              next = others - display_width(numbered(m->left, 0));
    if (first > 0 && next > 0) {
      close_frame(rows, cols, framed);
      const auto broken = break_rows(m->text, first, next);
      for (std::size_t k = 0; k < broken.size(); ++k) {
        const bool goes_on = k + 1 < broken.size();
        std::string row = numbered(k == 0 ? m->first_left : m->left, rows.size() + 1) + broken[k];
        if (goes_on && !m->close.empty()) row += m->close;
        if (!m->right.empty()) {
          const int room = k == 0 ? first : next;
          std::size_t pad = static_cast<std::size_t>(room - char_count(broken[k]));
          if (!goes_on) pad += static_cast<std::size_t>(display_width(m->close));
          row += std::string(pad, ' ') + m->right;
        }
        rows.push_back(std::move(row));
      }
      return;
    }
  }
  const bool in_frame = !line.empty() && line[0] == kFramed && cols > 4;
  if (in_frame != framed) {
    rows.push_back(in_frame ? frame_border(cols, "\u256d", "\u256e") : frame_border(cols, "\u2570", "\u256f"));
    framed = in_frame;
  }
  if (!in_frame) {
    for (auto& w : wrap(line, cols, indent)) rows.push_back(w);
    return;
  }
  // Broken at the frame's inner width, each row between "│ " and " │".
  for (auto& w : wrap(line.substr(1), cols - 4, 0)) {
    w.append(static_cast<std::size_t>(cols - 4 - char_count(w)), ' ');
    rows.push_back("\u2502 " + w + " \u2502");
  }
}

void close_frame(std::vector<std::string>& rows, int cols, bool& framed) {
  if (framed) rows.push_back(frame_border(cols, "\u2570", "\u256f"));
  framed = false;
}

}  // namespace interactive_double
