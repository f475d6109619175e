#include "quenvor_base/log.hpp"

#include "quenvor_base/text.hpp"
#include "quenvor_base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quenvor_base::log {
namespace {

// Verbosity ranks: an event passes when its rank is at most the filter's.
constexpr int kOff = 0;

constexpr int rank(Level level) {
  switch (level) {
    case Level::Error: return 1;
    case Level::Warn: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Trace: return 5;
  }
  return 5;
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::optional<int> parse_level(std::string_view text) {
  const std::string lower = quenvor_base::text::ascii_lower(text);
  static constexpr std::array<std::pair<std::string_view, int>, 12> kNames{{
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
      {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5},
  }};
  for (const auto& [name, r] : kNames) {
    if (lower == name) return r;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

struct Filter {
  int default_rank = kOff;
  // Longest target first, so the first prefix that matches is the most specific.
  std::vector<std::pair<std::string, int>> targets;
  int max_rank = kOff;

  int rank_for(std::string_view target) const {
    for (const auto& [prefix, r] : targets) {
      if (target.starts_with(prefix)) return r;
    }
    return default_rank;
  }
};

std::expected<Filter, std::string> parse_filter(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = quenvor_base::text::trim_space_tab_cr_lf(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    std::string_view target;
    int r = 0;
    if (eq == std::string_view::npos) {
      if (const auto level = parse_level(item)) {
        f.default_rank = *level;
        continue;
      }
      target = item;
      r = rank(Level::Trace);
    } else {
      target = quenvor_base::text::trim_space_tab_cr_lf(item.substr(0, eq));
      const auto level = parse_level(quenvor_base::text::trim_space_tab_cr_lf(item.substr(eq + 1)));
      if (!level) return std::unexpected(fmt::format("invalid log level in \"{}\"", item));
      r = *level;
    }
    if (!valid_target(target)) {
      return std::unexpected(fmt::format("invalid log directive \"{}\"", item));
    }
    // A later directive for the same target replaces the earlier one.
    const auto same = std::find_if(f.targets.begin(), f.targets.end(),
                                   [&](const auto& d) { return d.first == target; });
    if (same != f.targets.end()) {
      same->second = r;
    } else {
      f.targets.emplace_back(std::string(target), r);
    }
  }
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  f.max_rank = f.default_rank;
  for (const auto& d : f.targets) f.max_rank = std::max(f.max_rank, d.second);
  return f;
}

// An event line (without its time stamp) that was written lately, and how many identical
// events came since without being written.
struct Recent {
  std::chrono::steady_clock::time_point written;
  std::uint64_t held = 0;
};

// Enough for the distinct failures of a bad moment; beyond it events are written untracked.
constexpr std::size_t kMaxRecent = 512;

struct State {
  std::mutex mu;
  std::shared_ptr<const Filter> filter;
  std::function<void(std::string_view)> sink;
  std::chrono::steady_clock::duration repeat_window{0};
  std::unordered_map<std::string, Recent> recent;
  // No entry of `recent` comes out of its window before this.
  std::chrono::steady_clock::time_point next_release;
  // Cheap first check that skips the lock for events no directive can enable.
  std::atomic<int> max_rank{rank(Level::Error)};

  State() {
    Filter f;
    f.default_rank = rank(Level::Error);
    f.max_rank = f.default_rank;
    filter = std::make_shared<const Filter>(std::move(f));
  }
};

State& state() {
  static State s;
  return s;
}

void install(Filter f) {
  State& s = state();
  const int max = f.max_rank;
  std::lock_guard lock(s.mu);
  s.filter = std::make_shared<const Filter>(std::move(f));
  s.max_rank.store(max, std::memory_order_relaxed);
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    return c == ' ' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Appends `s`, escaping control characters (and, inside quotes, quotes and backslashes), so an
// event always stays on one line.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        if (quoted) out += "\\\"";
        else out += c;
        break;
      case '\\':
        if (quoted) out += "\\\\";
        else out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

namespace detail {

std::string float_text(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace detail

FilterSource init_checked(std::string_view default_filter) {
  const char* env = std::getenv(kFilterVariable);
  // Nodes deployed before the worker had a variable of its own set only the old one.
  if (env == nullptr || quenvor_base::text::trim_space_tab_cr_lf(env).empty()) env = std::getenv(kLegacyFilterVariable);
  FilterSource source = FilterSource::DefaultUnset;
  if (env != nullptr && !quenvor_base::text::trim_space_tab_cr_lf(env).empty()) {
    if (auto f = parse_filter(env)) {
      install(std::move(*f));
      return FilterSource::Environment;
    }
    source = FilterSource::DefaultInvalid;
  }
  if (auto f = parse_filter(default_filter)) {
    install(std::move(*f));
  } else {
    Filter errors_only;
    errors_only.default_rank = rank(Level::Error);
    errors_only.max_rank = errors_only.default_rank;
    install(std::move(errors_only));
  }
  return source;
}

void init(std::string_view default_filter) { (void)init_checked(default_filter); }

std::expected<void, std::string> set_filter(std::string_view directives) {
  auto f = parse_filter(directives);
  if (!f) return std::unexpected(std::move(f.error()));
  install(std::move(*f));
  return {};
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  const int r = rank(level);
  if (r > s.max_rank.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Filter> f;
  {
    std::lock_guard lock(s.mu);
    f = s.filter;
  }
  return r <= f->rank_for(target);
}

namespace {

// Writes one line: the current time and `body`, with `repeated` appended when more than one
// event stands behind it. Called with the state's lock held.
void emit(State& s, std::string_view body, std::uint64_t repeated) {
  std::string line = time::format_rfc3339(time::now_utc(), time::Offset::Z, time::Fraction::Micros);
  line += body;
  if (repeated > 1) line += fmt::format(" repeated={}", repeated);
  if (s.sink) {
    s.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Writes the counts whose window has passed and forgets events that are quiet. Lock held.
void release_quiet(State& s, std::chrono::steady_clock::time_point now) {
  if (now < s.next_release) return;
  s.next_release = std::chrono::steady_clock::time_point::max();
  for (auto it = s.recent.begin(); it != s.recent.end();) {
    if (now - it->second.written < s.repeat_window) {
      s.next_release = std::min(s.next_release, it->second.written + s.repeat_window);
      ++it;
      continue;
    }
    if (it->second.held > 0) emit(s, it->first, it->second.held);
    it = s.recent.erase(it);
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string body = fmt::format(" {:>5} {}: ", level_name(level), target);
  append_escaped(body, message, false);
  for (const Field& f : fields) {
    body += ' ';
    body += f.key;
    body += '=';
    if (needs_quotes(f.value)) {
      body += '"';
      append_escaped(body, f.value, true);
      body += '"';
    } else {
      body += f.value;
    }
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.repeat_window <= std::chrono::steady_clock::duration::zero()) {
    emit(s, body, 1);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool limited = rank(level) <= rank(Level::Warn);
  std::uint64_t repeated = 1;
  if (limited) {
    if (auto it = s.recent.find(body); it != s.recent.end()) {
      if (now - it->second.written < s.repeat_window) {
        ++it->second.held;
        return;
      }
      // Met again after its window: this line also stands for the ones held back.
      repeated += it->second.held;
      s.recent.erase(it);
    }
  }
  release_quiet(s, now);
  emit(s, body, repeated);
  if (limited && s.recent.size() < kMaxRecent) {
    s.recent.emplace(std::move(body), Recent{now, 0});
    s.next_release = std::min(s.next_release, now + s.repeat_window);
  }
}

void set_repeat_window(std::chrono::milliseconds window) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Counts held under the old window come out now rather than never.
  for (const auto& [body, r] : s.recent) {
    if (r.held > 0) emit(s, body, r.held);
  }
  s.recent.clear();
  s.repeat_window = window;
  s.next_release = {};
}

void set_sink_for_tests(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace quenvor_base::log
