#include "quenvor_base/log.hpp"

#include "quenvor_base/text.hpp"
#include "quenvor_base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
      {"off", 0},
      {"error", 1},
      {"warn", 2},
      {"info", 3},
      {"debug", 4},
      {"trace", 5},
      {"0", 0},
      {"1", 1},
      {"2", 2},
      {"3", 3},
      {"4", 4},
      {"5", 5},
  }};
  for (const auto& [name, r] : kNames) {
    if (lower == name) return r;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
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
    if (!valid_target(target)) { return std::unexpected(fmt::format("invalid log directive \"{}\"", item)); }
    // A later directive for the same target replaces the earlier one.
    const auto same =
        std::find_if(f.targets.begin(), f.targets.end(), [&](const auto& d) { return d.first == target; });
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

// A WARN or ERROR event (its level, target and message) met in its current window: when the
// window began, how many of its lines were written in it and how many more were only counted.
struct Recent {
  std::chrono::steady_clock::time_point since;
  std::size_t written = 0;
  std::uint64_t held = 0;
};

// Lookup of an event by its head (a view into the line being built), without a copy.
struct HeadHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};

// Far more than the kinds of failure a program has; beyond it events are written untracked.
constexpr std::size_t kMaxRecent = 512;

constexpr auto kNever = std::chrono::steady_clock::time_point::max();

struct State {
  std::mutex mu;
  std::shared_ptr<const Filter> filter;
  std::function<void(std::string_view)> sink;
  std::chrono::steady_clock::duration repeat_window{0};
  std::size_t lines_per_window = 3;
  // Keyed by the head of the event's lines: " LEVEL target: message".
  std::unordered_map<std::string, Recent, HeadHash, std::equal_to<>> recent;
  // No window of `recent` ends before this.
  std::chrono::steady_clock::time_point next_release = kNever;
  // Writes the counts of windows that end while no event comes; started with the first count.
  std::thread releaser;
  std::condition_variable wake;
  bool stopping = false;
  // Cheap first check that skips the lock for events no directive can enable.
  std::atomic<int> max_rank{rank(Level::Error)};

  State() {
    Filter f;
    f.default_rank = rank(Level::Error);
    f.max_rank = f.default_rank;
    filter = std::make_shared<const Filter>(std::move(f));
  }
  ~State();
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
  return std::any_of(v.begin(), v.end(),
                     [](char c) { return c == ' ' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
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

// Writes one line: the current time and `body`. Called with the state's lock held.
void emit(State& s, std::string_view body) {
  std::string line = time::format_rfc3339(time::now_utc(), time::Offset::Z, time::Fraction::Micros);
  line += body;
  if (s.sink) {
    s.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The line that ends an event's window: how many of its events were not written.
void emit_suppressed(State& s, std::string_view head, std::uint64_t held) {
  emit(s, fmt::format("{} suppressed={}", head, held));
}

// Ends the windows that have passed, writing their counts. Lock held.
void release_due(State& s, std::chrono::steady_clock::time_point now) {
  if (now < s.next_release) return;
  s.next_release = kNever;
  for (auto it = s.recent.begin(); it != s.recent.end();) {
    const auto end = it->second.since + s.repeat_window;
    if (now < end) {
      s.next_release = std::min(s.next_release, end);
      ++it;
      continue;
    }
    if (it->second.held > 0) emit_suppressed(s, it->first, it->second.held);
    it = s.recent.erase(it);
  }
}

void release_loop(State& s) {
  std::unique_lock lock(s.mu);
  while (!s.stopping) {
    if (s.next_release == kNever) {
      s.wake.wait(lock);
    } else {
      s.wake.wait_until(lock, s.next_release);
    }
    release_due(s, std::chrono::steady_clock::now());
  }
}

// Starts the releaser once. Without a thread the counts still come out with later events.
void start_releaser(State& s) {
  if (s.releaser.joinable()) return;
  try {
    s.releaser = std::thread(release_loop, std::ref(s));
  } catch (const std::system_error&) {}
}

// Writes the counts of every open window and forgets them. Lock held.
void release_all(State& s) {
  for (const auto& [head, r] : s.recent) {
    if (r.held > 0) emit_suppressed(s, head, r.held);
  }
  s.recent.clear();
  s.next_release = kNever;
}

// True when the event whose line starts with `head` is to be only counted. Lock held.
bool throttled(State& s, std::string_view head, std::chrono::steady_clock::time_point now) {
  release_due(s, now);
  if (auto it = s.recent.find(head); it != s.recent.end()) {
    if (it->second.written < s.lines_per_window) {
      ++it->second.written;
      return false;
    }
    ++it->second.held;
    start_releaser(s);
    return true;
  }
  if (s.recent.size() >= kMaxRecent) return false;
  s.recent.emplace(std::string(head), Recent{now, 1, 0});
  if (s.next_release == kNever) {
    s.next_release = now + s.repeat_window;
    s.wake.notify_one();
  }
  return false;
}

// Counts held at exit come out rather than never.
State::~State() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    release_all(*this);
  }
  wake.notify_one();
  if (releaser.joinable()) releaser.join();
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string body = fmt::format(" {:>5} {}: ", level_name(level), target);
  append_escaped(body, message, false);
  const std::size_t head = body.size();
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
  const bool limited = rank(level) <= rank(Level::Warn);
  if (limited && s.repeat_window > std::chrono::steady_clock::duration::zero() &&
      throttled(s, std::string_view(body).substr(0, head), std::chrono::steady_clock::now())) {
    return;
  }
  emit(s, body);
}

void set_repeat_window(std::chrono::milliseconds window, std::size_t lines) {
  State& s = state();
  std::lock_guard lock(s.mu);
  release_all(s);
  s.repeat_window = window;
  s.lines_per_window = lines;
  s.wake.notify_one();
}

void set_sink_for_tests(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace quenvor_base::log
