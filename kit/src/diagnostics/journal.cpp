#include "diagnostics/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidEvent = "événement diagnostic invalide";
constexpr std::string_view kMutexBroken = "verrou du journal diagnostic indisponible";
constexpr std::string_view kLeaseName = "events";

struct JournalLock {};

PoisonMutex<JournalLock>& journal_mutex() {
  static PoisonMutex<JournalLock> mutex;
  return mutex;
}

std::optional<std::string> reduced_or_absent(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string reduced = keep_identifier_chars(*value, kDiagIdentifierMax);
  if (reduced.empty()) return std::nullopt;
  return reduced;
}

// The identifier reduction done in place (no allocation on the read path).
void reduce_in_place(std::string& text) { keep_identifier_chars_in_place(text, kDiagIdentifierMax); }

void reduce_optional(std::optional<std::string>& field) {
  if (!field) return;
  reduce_in_place(*field);
  if (field->empty()) field.reset();
}

// Steps of validation that decide whether an event stands; the message is
// left as it is (see diag_event_validate).
bool sanitize_fields(DiagnosticEvent& event) {
  if (event.schema != kDiagEventSchema) return false;
  reduce_in_place(event.event_id);
  if (event.event_id.empty()) return false;
  reduce_in_place(event.component);
  if (event.component.empty()) return false;
  const std::string_view level = diag_normalize_level(event.level);
  if (level != event.level) event.level = level;
  reduce_in_place(event.code);
  if (event.code.empty()) return false;
  reduce_optional(event.run_id);
  reduce_optional(event.project_id);
  reduce_optional(event.task_id);
  reduce_optional(event.agent);
  reduce_optional(event.state);
  event.raw_content_stored = false;
  event.personal_paths_stored = false;
  return true;
}

// ---- line writer -------------------------------------------------------

void append_member(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  append_member(out, key);
  if (value) {
    json_append_string(out, *value);
  } else {
    out += "null";
  }
}

// ---- line reader -------------------------------------------------------

enum Field : int {
  kSchema, kEventId, kTimestamp, kComponent, kLevel, kCode, kRunId, kProjectId, kTaskId, kAgent,
  kState, kDeadlineAt, kMessage, kTerminal, kRetryable, kRawContent, kPersonalPaths, kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "schema",  "event_id", "timestamp",  "component", "level",    "code",
    "run_id",  "project_id", "task_id",  "agent",     "state",    "deadline_at",
    "message", "terminal", "retryable", "raw_content_stored", "personal_paths_stored",
};

constexpr std::uint32_t kRequiredMask =
    (1u << kSchema) | (1u << kEventId) | (1u << kTimestamp) | (1u << kComponent) | (1u << kLevel) |
    (1u << kCode) | (1u << kMessage) | (1u << kTerminal) | (1u << kRetryable) | (1u << kRawContent) |
    (1u << kPersonalPaths);

// A strict reader for one journal line: RFC 8259 JSON, the top-level value an
// object whose members fill the event directly. Keys outside the seventeen
// are checked and skipped whatever their value; a repeated key, a missing
// required key or a value of the wrong type makes the line unreadable.
class LineParser {
 public:
  LineParser(std::string_view text, DiagnosticEvent& event) : s_(text), event_(event) {}

  bool parse() {
    skip_ws();
    if (!eat('{')) return false;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        skip_ws();
        if (!member()) return false;
        skip_ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    skip_ws();
    return i_ == s_.size() && (seen_ & kRequiredMask) == kRequiredMask;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool member() {
    key_.clear();
    if (!string_into(key_)) return false;
    skip_ws();
    if (!eat(':')) return false;
    skip_ws();
    int field = -1;
    for (int f = 0; f < kFieldCount; ++f) {
      if (kFieldNames[static_cast<std::size_t>(f)] == key_) {
        field = f;
        break;
      }
    }
    if (field < 0) {
      if (std::find(extra_keys_.begin(), extra_keys_.end(), key_) != extra_keys_.end()) return false;
      extra_keys_.push_back(key_);
      return skip_value(0);
    }
    const std::uint32_t bit = 1u << field;
    if (seen_ & bit) return false;
    seen_ |= bit;
    switch (field) {
      case kSchema: return text_value(event_.schema);
      case kEventId: return text_value(event_.event_id);
      case kComponent: return text_value(event_.component);
      case kLevel: return text_value(event_.level);
      case kCode: return text_value(event_.code);
      case kMessage: return text_value(event_.message);
      case kRunId: return optional_text_value(event_.run_id);
      case kProjectId: return optional_text_value(event_.project_id);
      case kTaskId: return optional_text_value(event_.task_id);
      case kAgent: return optional_text_value(event_.agent);
      case kState: return optional_text_value(event_.state);
      case kTimestamp: return unsigned_value(event_.timestamp);
      case kDeadlineAt: {
        if (literal("null")) {
          event_.deadline_at.reset();
          return true;
        }
        std::uint64_t v = 0;
        if (!unsigned_value(v)) return false;
        event_.deadline_at = v;
        return true;
      }
      case kTerminal: return bool_value(event_.terminal);
      case kRetryable: return bool_value(event_.retryable);
      case kRawContent: return bool_value(event_.raw_content_stored);
      default: return bool_value(event_.personal_paths_stored);
    }
  }

  bool text_value(std::string& out) {
    out.clear();
    return string_into(out);
  }
  bool optional_text_value(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    out.emplace();
    return string_into(*out);
  }
  bool bool_value(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // A whole non-negative number that fits in 64 bits; a sign, a fraction or
  // an exponent makes it another type.
  bool unsigned_value(std::uint64_t& out) {
    const std::size_t start = i_;
    if (!number()) return false;
    const std::string_view token = s_.substr(start, i_ - start);
    if (token.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::uint64_t v = 0;
    for (char c : token) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A JSON string appended to `out` (or only checked when out is null). The
  // line's bytes are already known to be valid UTF-8.
  bool string_into(std::string& out) { return string_impl(&out); }
  bool string_impl(std::string* out) {
    if (!eat('"')) return false;
    std::size_t run = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out) out->append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (out) out->append(s_.data() + run, i_ - run);
      ++i_;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out) put_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain && out) *out += plain;
      run = i_;
    }
    return false;
  }

  // One well-formed UTF-8 sequence (no overlong form, no surrogate, at most
  // U+10FFFF) starting at a byte >= 0x80.
  bool utf8_sequence() {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char lead = at(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s_.size() - i_ < len) return false;
    if (at(1) < lo || at(1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((at(k) & 0xC0) != 0x80) return false;
    }
    i_ += len;
    return true;
  }

  // Any JSON value, checked and skipped.
  bool skip_value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': return string_impl(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '{': {
        ++i_;
        skip_ws();
        if (eat('}')) return true;
        for (;;) {
          skip_ws();
          if (!string_impl(nullptr)) return false;
          skip_ws();
          if (!eat(':')) return false;
          skip_ws();
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      case '[': {
        ++i_;
        skip_ws();
        if (eat(']')) return true;
        for (;;) {
          skip_ws();
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      default:
        return number();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  DiagnosticEvent& event_;
  std::uint32_t seen_ = 0;
  std::string key_;
  std::vector<std::string> extra_keys_;
};

// The newest events seen so far, at most `cap` of them, oldest on top of the
// heap. Ties on (timestamp, event_id) go to the later line, as a stable sort
// of both generations would order them.
class NewestEvents {
 public:
  explicit NewestEvents(std::size_t cap) : cap_(cap) { heap_.reserve(cap); }

  // Takes the event when it belongs among the newest; `scratch` then holds
  // storage to reuse for the next line.
  void offer(DiagnosticEvent& scratch) {
    const std::uint64_t seq = seq_++;
    if (heap_.size() == cap_ && !newer(scratch, seq, heap_.front().event, heap_.front().seq)) return;
    if (heap_.size() == cap_) {
      std::pop_heap(heap_.begin(), heap_.end(), newer_entry);
      std::swap(heap_.back().event, scratch);
      heap_.back().seq = seq;
    } else {
      heap_.push_back(Entry{std::move(scratch), seq});
    }
    std::push_heap(heap_.begin(), heap_.end(), newer_entry);
  }

  // Newest first.
  std::vector<DiagnosticEvent> take() {
    std::sort(heap_.begin(), heap_.end(), newer_entry);
    std::vector<DiagnosticEvent> out;
    out.reserve(heap_.size());
    for (auto& entry : heap_) out.push_back(std::move(entry.event));
    return out;
  }

 private:
  struct Entry {
    DiagnosticEvent event;
    std::uint64_t seq = 0;
  };
  static bool newer(const DiagnosticEvent& a, std::uint64_t a_seq, const DiagnosticEvent& b, std::uint64_t b_seq) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    if (int c = a.event_id.compare(b.event_id); c != 0) return c > 0;
    return a_seq > b_seq;
  }
  static bool newer_entry(const Entry& a, const Entry& b) { return newer(a.event, a.seq, b.event, b.seq); }

  std::size_t cap_;
  std::uint64_t seq_ = 0;
  std::vector<Entry> heap_;
};

bool passes(const DiagnosticEvent& event, const DiagnosticEventFilter& filter) {
  if (filter.run_id && event.run_id != filter.run_id) return false;
  if (filter.component && event.component != *filter.component) return false;
  if (filter.level && event.level != *filter.level) return false;
  return true;
}

void offer_line(std::string_view line, const DiagnosticEventFilter& filter, DiagnosticEvent& scratch,
                NewestEvents& newest) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The parser checks the UTF-8 of every string; bytes above 0x7F cannot
  // stand anywhere else in a line.
  if (line.empty()) return;
  if (!diag_event_parse_line_into(line, scratch) || !sanitize_fields(scratch)) return;
  if (passes(scratch, filter)) newest.offer(scratch);
}

// Streams one generation through a small buffer, line by line: a torn,
// undecodable or invalid line costs only itself.
void collect_file(const fs::path& path, const DiagnosticEventFilter& filter, DiagnosticEvent& scratch,
                  NewestEvents& newest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string buffer(128 * 1024, '\0');
  std::string carry;  // the start of a line that spans two reads
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      if (carry.empty()) {
        offer_line(chunk.substr(0, lf), filter, scratch, newest);
      } else {
        carry.append(chunk.substr(0, lf));
        offer_line(carry, filter, scratch, newest);
        carry.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  // Text after the last line feed is a last line.
  if (!carry.empty()) offer_line(carry, filter, scratch, newest);
}

// Runs with the journal mutex held.
Result<void> append_line_locked(const fs::path& home, const std::string& line) {
  const fs::path dir = diag_dir(home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_to_string(IoError::from_errno(ec.value())));

  auto lease = lease_lock_acquire(dir, kLeaseName);
  if (!lease) return std::unexpected(lease.error());

  const fs::path current = diag_current_file(home);
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kDiagRotateBytes) {
    const fs::path older = diag_older_file(home);
    ::unlink(older.c_str());
    if (::rename(current.c_str(), older.c_str()) != 0) {
      return std::unexpected(io_error_to_string(IoError::last()));
    }
  }

  // A torn tail left by a writer that died mid-line gets its line feed first.
  if (auto written = append_line(current, line); !written) {
    return std::unexpected(io_error_to_string(written.error()));
  }
  return {};
}

}  // namespace

namespace detail {
// Lets a test see the state after an append ended abnormally.
void diag_poison_journal_mutex() { journal_mutex().poison(); }
}  // namespace detail

std::string_view diag_normalize_level(std::string_view level) {
  if (level == "debug") return "debug";
  if (level == "warning") return "warning";
  if (level == "error") return "error";
  return "info";
}

std::string io_error_to_string(const IoError& error) { return error.display(); }

DiagnosticEvent diag_event_new(std::string_view component, std::string_view level, std::string_view code,
                               std::string_view message) {
  DiagnosticEvent event;
  event.schema = std::string(kDiagEventSchema);
  event.event_id = fmt::format("e{}", unique_timestamp_nanos());
  event.timestamp = unix_now_secs();
  event.component = keep_identifier_chars(component, kDiagIdentifierMax);
  if (event.component.empty()) event.component = "unknown";
  event.level = std::string(diag_normalize_level(level));
  event.code = keep_identifier_chars(code, kDiagIdentifierMax);
  if (event.code.empty()) event.code = "unknown";
  event.message = diag_redact_text(message);
  return event;
}

DiagnosticEvent diag_event_with_run_id(DiagnosticEvent event, std::string_view run_id) {
  event.run_id = reduced_or_absent(run_id);
  return event;
}

DiagnosticEvent diag_event_with_project_id(DiagnosticEvent event, std::optional<std::string_view> project_id) {
  event.project_id = reduced_or_absent(project_id);
  return event;
}

DiagnosticEvent diag_event_with_task_id(DiagnosticEvent event, std::optional<std::string_view> task_id) {
  event.task_id = reduced_or_absent(task_id);
  return event;
}

DiagnosticEvent diag_event_with_agent(DiagnosticEvent event, std::optional<std::string_view> agent) {
  event.agent = reduced_or_absent(agent);
  return event;
}

DiagnosticEvent diag_event_with_state(DiagnosticEvent event, std::string_view state) {
  event.state = reduced_or_absent(state);
  return event;
}

std::optional<DiagnosticEvent> diag_event_validate(DiagnosticEvent event) {
  if (!sanitize_fields(event)) return std::nullopt;
  event.message = diag_redact_text(event.message);
  return event;
}

std::string diag_event_line(const DiagnosticEvent& event) {
  std::string out;
  out.reserve(256 + event.message.size());
  out += '{';
  append_member(out, "schema");
  json_append_string(out, event.schema);
  append_member(out, "event_id");
  json_append_string(out, event.event_id);
  append_member(out, "timestamp");
  out += fmt::format("{}", event.timestamp);
  append_member(out, "component");
  json_append_string(out, event.component);
  append_member(out, "level");
  json_append_string(out, event.level);
  append_member(out, "code");
  json_append_string(out, event.code);
  append_optional_text(out, "run_id", event.run_id);
  append_optional_text(out, "project_id", event.project_id);
  append_optional_text(out, "task_id", event.task_id);
  append_optional_text(out, "agent", event.agent);
  append_optional_text(out, "state", event.state);
  append_member(out, "deadline_at");
  out += event.deadline_at ? fmt::format("{}", *event.deadline_at) : std::string("null");
  append_member(out, "message");
  json_append_string(out, event.message);
  append_member(out, "terminal");
  out += event.terminal ? "true" : "false";
  append_member(out, "retryable");
  out += event.retryable ? "true" : "false";
  append_member(out, "raw_content_stored");
  out += event.raw_content_stored ? "true" : "false";
  append_member(out, "personal_paths_stored");
  out += event.personal_paths_stored ? "true" : "false";
  out += "}\n";
  return out;
}

std::optional<DiagnosticEvent> diag_event_parse_line(std::string_view line) {
  std::optional<DiagnosticEvent> event(std::in_place);
  if (!diag_event_parse_line_into(line, *event)) return std::nullopt;
  return event;
}

bool diag_event_parse_line_into(std::string_view line, DiagnosticEvent& event) {
  // Fields a line may leave out must not keep the previous line's values.
  event.run_id.reset();
  event.project_id.reset();
  event.task_id.reset();
  event.agent.reset();
  event.state.reset();
  event.deadline_at.reset();
  return LineParser(line, event).parse();
}

Json diag_event_to_json(const DiagnosticEvent& event) {
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["schema"] = event.schema;
  j["event_id"] = event.event_id;
  j["timestamp"] = event.timestamp;
  j["component"] = event.component;
  j["level"] = event.level;
  j["code"] = event.code;
  j["run_id"] = opt_text(event.run_id);
  j["project_id"] = opt_text(event.project_id);
  j["task_id"] = opt_text(event.task_id);
  j["agent"] = opt_text(event.agent);
  j["state"] = opt_text(event.state);
  j["deadline_at"] = json_optional(event.deadline_at);
  j["message"] = event.message;
  j["terminal"] = event.terminal;
  j["retryable"] = event.retryable;
  j["raw_content_stored"] = event.raw_content_stored;
  j["personal_paths_stored"] = event.personal_paths_stored;
  return j;
}

fs::path diag_dir(const fs::path& home) { return home / "diagnostics"; }
fs::path diag_current_file(const fs::path& home) { return diag_dir(home) / "events.jsonl"; }
fs::path diag_older_file(const fs::path& home) { return diag_dir(home) / "events.1.jsonl"; }

Result<void> diag_append_event(const fs::path& home, DiagnosticEvent event) {
  auto valid = diag_event_validate(std::move(event));
  if (!valid) return std::unexpected(std::string(kInvalidEvent));
  // The line is built before anything is locked or touched.
  const std::string line = diag_event_line(*valid);
  auto outcome = journal_mutex().with([&](JournalLock&) { return append_line_locked(home, line); },
                                      kMutexBroken);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

Result<void> diag_record_error(const fs::path& home, std::string_view component, std::string_view code,
                               std::optional<std::string_view> run_id,
                               std::optional<std::string_view> project_id, std::string_view message,
                               bool retryable) {
  DiagnosticEvent event = diag_event_new(component, "error", code, message);
  event = diag_event_with_project_id(std::move(event), project_id);
  event.retryable = retryable;
  if (run_id) event = diag_event_with_run_id(std::move(event), *run_id);
  return diag_append_event(home, std::move(event));
}

std::vector<DiagnosticEvent> diag_read_events(const fs::path& home, std::size_t limit,
                                              const DiagnosticEventFilter& filter) {
  NewestEvents newest(std::clamp<std::size_t>(limit, 1, kDiagReadMax));
  DiagnosticEvent scratch;
  collect_file(diag_older_file(home), filter, scratch, newest);
  collect_file(diag_current_file(home), filter, scratch, newest);
  std::vector<DiagnosticEvent> events = newest.take();
  // Redacting again is the last step of validation; only the returned events
  // need it, since it never decides whether an event stands.
  for (auto& event : events) event.message = diag_redact_text(event.message);
  return events;
}

}  // namespace corvane
