/*
 * Exchanges messages between agents as text files in one folder. Sending builds a message, derives
 * its file name, renders it and moves it into place under that name. Listing an inbox relies on
 * names alone and never opens a file, so the naming and the listing must change together; the same
 * holds for rendering and parsing. A message counts as handled once a marker file stands beside
 * it.
 */
#include "bus/bus.hpp"

#include <cstdio>

#include <algorithm>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace fs = std::filesystem;

IoResult<fs::path> home_open(const fs::path& home) {
  if (auto r = home_ensure_layout(home); !r) return std::unexpected(r.error());
  return home;
}

// Keeps ASCII letters and digits, turns blanks, dashes and underscores into dashes and drops all
// other bytes: "Plan v2 !" becomes "plan-v2-", then "plan-v2" once the ends are trimmed.
std::string bus_subject_slug(std::string_view subject) {
  std::string slug;
  for (char c : subject) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      slug += '-';
    }
  }
  const auto first = slug.find_first_not_of('-');
  // Nothing usable was left, so a fixed word keeps the file name from having an empty part.
  if (first == std::string::npos) return "msg";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII here, so cutting by bytes cannot split a character.
  if (slug.size() > 40) slug.resize(40);
  return slug;
}

BusMessage bus_message_new(std::string from, std::optional<std::string> to, std::string subject,
                           std::string body) {
  BusMessage m;
  m.from = std::move(from);
  m.to = std::move(to);
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.date = std::to_string(unix_now_secs());
  // The id ends the file name and keeps apart messages that share recipient and subject.
  m.id = unique_timestamp_nanos();
  return m;
}

std::string bus_message_file_name(const BusMessage& m) {
  // Upper-cased with the same function as the prefix in bus_list_inbox, or the recipient would not
  // find the message.
  if (m.to) return fmt::format("TO-{}-{}-{}.md", text_to_upper(*m.to), bus_subject_slug(m.subject), m.id);
  return fmt::format("GLOBAL-{}-{}.md", bus_subject_slug(m.subject), m.id);
}

std::string bus_message_render(const BusMessage& m) {
  // bus_message_parse depends on this layout: the two labels, the three spaces after the sender
  // and the "---" line.
  return fmt::format("De: {}   Pour: {}   Date(unix): {}\nSujet: {}\n\n---\n\n{}\n", m.from,
                     m.to ? *m.to : std::string("TOUS"), m.date, m.subject, m.body);
}

IoResult<fs::path> bus_message_write(const fs::path& folder, const BusMessage& message) {
  const std::string name = bus_message_file_name(message);
  const fs::path final_path = folder / name;
  // The leading dot and the .tmp ending both keep a half-written file out of inbox listings. It
  // lies in the same folder because rename does not work across file systems.
  const fs::path tmp = folder / ("." + name + ".tmp");
  const std::string text = bus_message_render(message);
  if (auto w = write_file_in_place(tmp, text, 0644, /*sync=*/false); !w) {
    return std::unexpected(w.error());
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(IoError::last());
  return final_path;
}

IoResult<fs::path> bus_send(const fs::path& home, std::string from, std::string to,
                            std::string subject, std::string body) {
  // A recipient is always set here, so this path produces TO- names and never GLOBAL- ones.
  auto message = bus_message_new(std::move(from), std::move(to), std::move(subject), std::move(body));
  return bus_message_write(bus_dir(home), message);
}

IoResult<std::vector<fs::path>> bus_list_inbox(const fs::path& home, std::string_view agent) {
  // The closing dash keeps mail for BOBBY out of BOB's inbox. GLOBAL- files do not match and are
  // not listed.
  const std::string prefix = "TO-" + text_to_upper(agent) + "-";
  std::error_code ec;
  fs::directory_iterator it(bus_dir(home), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    const std::string name = text_utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
    // A separate error code: if the marker cannot be checked, the message stays listed and the
    // walk goes on.
    std::error_code marker_ec;
    if (fs::exists(bus_done_marker_path(it->path()), marker_ec)) continue;
    kept.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this check a partial list would pass for a full one.
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Directory order is unspecified. By name, the subject slug sorts before the id, so the list is
  // not in order of time.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return kept;
}

fs::path bus_done_marker_path(const fs::path& message_file) {
  return fs::path(message_file.string() + ".done");
}

ParsedBusMessage bus_message_parse(std::string_view text) {
  constexpr std::string_view kSep = "\n---\n";
  ParsedBusMessage out;
  const auto at = text.find(kSep);
  // Without a separator the whole text is the body, and sender and subject keep their defaults.
  if (at == std::string_view::npos) {
    out.body = text_trim_ws(text);
    return out;
  }
  std::string_view header = text.substr(0, at);
  // Still begins with the separator, so the loop below removes it and any that directly follow.
  std::string_view body = text.substr(at);
  while (body.starts_with(kSep)) body.remove_prefix(kSep.size());
  out.body = text_trim_ws(body);
  for (;;) {
    const auto nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 4 && line.starts_with("De: ")) {
      auto rest = line.substr(4);
      // The sender ends at the first three spaces, or at the line end if there are none: "De: ana
      // Pour: TOUS" gives "ana".
      out.from = text_trim_ws(rest.substr(0, rest.find("   ")));
    } else if (line.size() >= 7 && line.starts_with("Sujet: ")) {
      out.subject = text_trim_ws(line.substr(7));
    }
    // Tested after the line is handled, so a last header line without a newline still counts.
    if (nl == std::string_view::npos) break;
    header.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace corvane
