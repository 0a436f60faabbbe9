#pragma once
// Test-only: the rows a client draws of an answer's lines, and the answer the
// screen reading gives back from them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/screen_credentials.hpp"
#include "platform/text.hpp"

namespace corvane::testing {

// How a client lays out the lines it shows: `first` before a line's first
// row, `next` before each row that goes on ("{}" stands for the row's
// number on the screen), each row broken `short_by` columns before the
// screen's edge; with `word_wrap`, at the last blank that fits instead
// (a word longer than the row is cut at its end), the blanks at the break
// left out.
struct Client {
  std::string name;
  std::string first, next;
  std::size_t short_by = 0;
  bool word_wrap = false;
};

// The room of a line's first row, and of each row after it.
inline std::size_t first_room(const Client& c, std::size_t columns) {
  return columns - c.short_by - text_display_width(fmt::format(fmt::runtime(c.first), "  12"));
}
inline std::size_t next_room(const Client& c, std::size_t columns) {
  return columns - c.short_by - text_display_width(fmt::format(fmt::runtime(c.next), "  12"));
}

// One row as a client draws it: what opens it, then its text, which starts
// at byte `from` of its line.
struct ClientRow {
  std::string lead, text;
  std::size_t from = 0;
};

// The rows of one ASCII line, the first numbered `number` (counted on).
inline std::vector<ClientRow> client_rows(const std::string& line, std::size_t columns, const Client& c,
                                          std::size_t& number) {
  std::vector<ClientRow> rows;
  for (std::size_t at = 0; at < line.size() || rows.empty();) {
    std::string lead = fmt::format(fmt::runtime(rows.empty() ? c.first : c.next), fmt::format("{:>4}", number++));
    const std::size_t room = columns - c.short_by - text_display_width(lead);
    std::size_t end = std::min(line.size(), at + room), next = end;
    if (c.word_wrap && end < line.size()) {
      const std::size_t blank = line.rfind(' ', end);
      if (blank != std::string::npos && blank > at) {
        next = blank;
        end = line.find_last_not_of(' ', blank);
        end = end == std::string::npos || end < at ? at : end + 1;
      }
      while (next < line.size() && line[next] == ' ') ++next;
    }
    rows.push_back({std::move(lead), line.substr(at, end - at), at});
    at = next;
  }
  return rows;
}

// The answer as the program gives it back from its rows: the kept rows, a
// row glued to its line's previous row where the reading says so.
inline std::string given_back(const std::vector<std::string>& rows, std::size_t columns) {
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  const CredentialScreenRows read = control_credential_screen_rows(views, columns);
  std::vector<std::string> kept;
  bool previous = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool keep = !read.dropped[i];
    if (keep && read.glued[i] && previous) {
      kept.back() += read.text[i];
    } else if (keep) {
      kept.emplace_back(i + 1 < rows.size() && read.glued[i + 1] ? read.text[i] : rows[i]);
    }
    previous = keep;
  }
  return fmt::format("{}", fmt::join(kept, "\n"));
}

}  // namespace corvane::testing
