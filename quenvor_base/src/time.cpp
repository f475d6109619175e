/*
 * Converts between nanosecond UTC time points and RFC 3339 text, Unix counts and strftime-like
 * patterns. Parsing runs a scanner once from left to right, checks each field's range as it is
 * read, and combines the fields into one count at the end; the first failure is returned as an
 * error. Formatting splits the time into a date and a time of day. Conversions to coarser units
 * round down, so times before 1970 fall into the right second or day.
 */
#include "quenvor_base/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>
#include <optional>

namespace quenvor_base::time {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

int fraction_digits(std::int64_t nanos, Fraction fraction) {
  switch (fraction) {
    // Auto picks the shortest width that loses nothing: 120'000'000 gives 3 digits, 1'000 gives 6
    // and 1'500 gives 9.
    case Fraction::Auto: return nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    case Fraction::None: return 0;
    case Fraction::Millis: return 3;
    case Fraction::Micros: return 6;
    case Fraction::Nanos: return 9;
  }
  return 0;
}

std::string format_fraction(std::int64_t nanos, Fraction fraction) {
  switch (fraction_digits(nanos, fraction)) {
    // The padding keeps leading zeros, so 5'000'000 ns prints as ".005". Finer digits are cut off,
    // not rounded.
    case 3: return fmt::format(".{:03}", nanos / 1'000'000);
    case 6: return fmt::format(".{:06}", nanos / 1'000);
    case 9: return fmt::format(".{:09}", nanos);
    default: return {};
  }
}

const std::string kInvalid = "input contains invalid characters";
const std::string kTooShort = "premature end of input";
const std::string kTrailing = "trailing input";
const std::string kOutOfRange = "input is out of range";

// A left-to-right reader over the fixed RFC 3339 layout.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // Neither this nor skip() checks bounds, so at_end() must be tested first.
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }

  // Needs exactly `count` digits. On failure the position stays at the offending character, after
  // any digits already read.
  Result<int> digits(int count) {
    int v = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail(kTooShort);
      const char c = s_[pos_];
      if (c < '0' || c > '9') return fail(kInvalid);
      v = v * 10 + (c - '0');
      ++pos_;
    }
    return v;
  }

  Result<void> expect_one_of(std::string_view chars) {
    if (at_end()) return fail(kTooShort);
    if (chars.find(s_[pos_]) == std::string_view::npos) return fail(kInvalid);
    ++pos_;
    return {};
  }

  // Reads the digits after '.', keeping nine and dropping the rest.
  Result<std::int64_t> fraction_nanos() {
    if (at_end()) return fail(kTooShort);
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail(kInvalid);
    std::int64_t v = 0;
    int n = 0;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (n < 9) {
        v = v * 10 + (s_[pos_] - '0');
        ++n;
      }
      // Digits past the ninth are still consumed, so that the scanner ends up at the offset.
      ++pos_;
    }
    // Scales a short fraction to nanoseconds: ".25" leaves v = 25 and n = 2, and seven
    // multiplications make 250'000'000.
    for (; n < 9; ++n) v *= 10;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Reads a fixed-width number within [lo, hi] into `out`; returns the error on failure.
std::optional<Error> read(Scanner& sc, int count, int lo, int hi, int& out) {
  const auto r = sc.digits(count);
  if (!r) return r.error();
  // The digits are already consumed here, but `out` keeps its old value when the range check
  // fails.
  if (*r < lo || *r > hi) return Error::msg(kOutOfRange);
  out = *r;
  return std::nullopt;
}

std::optional<Error> expect(Scanner& sc, std::string_view chars) {
  const auto r = sc.expect_one_of(chars);
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace

UtcTime now_utc() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string format_rfc3339(UtcTime t, Offset style, Fraction fraction) {
  // Rounding down keeps the time of day non-negative: one nanosecond before the epoch becomes
  // 1969-12-31 with 23:59:59.999999999, not a negative time on 1970-01-01.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::nanoseconds> tod{t - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Laid out by hand: this runs for every answer that carries a time stamp.
    const int digits = fraction_digits(tod.subseconds().count(), fraction);
    // The size must match what is written below, since the writes through `p` are unchecked. The
    // date and time take 19 characters, a fraction its digits plus the dot, and the offset 1 or 6:
    // milliseconds with Z make 19 + 4 + 1 = 24.
    std::string out(19 + (digits > 0 ? digits + 1 : 0) + (style == Offset::Z ? 1 : 6), '\0');
    char* p = out.data();
    // Fills the field from its last digit backwards, which pads with zeros. The value must be
    // non-negative and fit the width, as higher digits would be dropped.
    auto put = [&p](std::int64_t v, int width) {
      for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      p += width;
    };
    put(year, 4);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    put(tod.hours().count(), 2);
    *p++ = ':';
    put(tod.minutes().count(), 2);
    *p++ = ':';
    put(tod.seconds().count(), 2);
    if (digits > 0) {
      *p++ = '.';
      std::int64_t v = tod.subseconds().count();
      // Cuts nine digits down to the wanted width: for three digits, 123'456'789 is divided six
      // times and leaves 123.
      for (int i = digits; i < 9; ++i) v /= 10;
      put(v, digits);
    }
    if (style == Offset::Z) {
      *p++ = 'Z';
    } else {
      for (char c : std::string_view("+00:00")) *p++ = c;
    }
    return out;
  }
  // Years outside 0 to 9999 need a sign or more than four digits, which the fixed layout above has
  // no room for.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), format_fraction(tod.subseconds().count(), fraction),
                     style == Offset::Z ? "Z" : "+00:00");
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (auto e = read(sc, 4, 0, 9999, year)) return std::unexpected(*e);
  if (auto e = expect(sc, "-")) return std::unexpected(*e);
  if (auto e = read(sc, 2, 1, 12, month)) return std::unexpected(*e);
  if (auto e = expect(sc, "-")) return std::unexpected(*e);
  // The day limit depends on year and month, so both must be read first: February allows 29 in
  // 2024 but 28 in 2023.
  const chr::year_month_day_last last{chr::year(year), chr::month_day_last(chr::month(month))};
  const int month_days = static_cast<int>(static_cast<unsigned>(last.day()));
  if (auto e = read(sc, 2, 1, month_days, day)) return std::unexpected(*e);
  if (auto e = expect(sc, "Tt ")) return std::unexpected(*e);
  if (auto e = read(sc, 2, 0, 23, hour)) return std::unexpected(*e);
  if (auto e = expect(sc, ":")) return std::unexpected(*e);
  if (auto e = read(sc, 2, 0, 59, minute)) return std::unexpected(*e);
  if (auto e = expect(sc, ":")) return std::unexpected(*e);
  // Second 60 admits leap seconds. The sum below carries it over, so 23:59:60 becomes 00:00:00 of
  // the next day.
  if (auto e = read(sc, 2, 0, 60, second)) return std::unexpected(*e);
  std::int64_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.skip();
    const auto f = sc.fraction_nanos();
    if (!f) return std::unexpected(f.error());
    nanos = *f;
  }
  // An offset is mandatory; a time without one is refused rather than taken as UTC.
  if (sc.at_end()) return fail(kTooShort);
  std::int64_t offset_seconds = 0;
  const char sign = sc.peek();
  if (sign == 'Z' || sign == 'z') {
    sc.skip();
  } else if (sign == '+' || sign == '-') {
    sc.skip();
    int off_hours = 0, off_minutes = 0;
    if (auto e = read(sc, 2, 0, 23, off_hours)) return std::unexpected(*e);
    if (auto e = expect(sc, ":")) return std::unexpected(*e);
    if (auto e = read(sc, 2, 0, 59, off_minutes)) return std::unexpected(*e);
    offset_seconds = (off_hours * 3600 + off_minutes * 60) * (sign == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!sc.at_end()) return fail(kTrailing);

  const chr::sys_days date{chr::year_month_day{chr::year(year), chr::month(month), chr::day(day)}};
  // Subtracting the offset turns local time into UTC: 12:00:00+02:00 has an offset of 7200 seconds
  // and gives 10:00:00.
  const std::int64_t seconds = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 +
                               minute * 60 + second - offset_seconds;
  // Years up to 9999 do not fit 64-bit nanoseconds, so the product is formed in 128 bits and
  // checked before it is narrowed.
  const __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return fail(kOutOfRange);
  }
  return UtcTime(chr::nanoseconds(static_cast<std::int64_t>(total)));
}

std::string format_db_utc_millis(UtcTime t) { return format_rfc3339(t, Offset::Z, Fraction::Millis); }

// Rounds down, so half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds(UtcTime t) { return chr::floor<chr::seconds>(t).time_since_epoch().count(); }

UtcTime from_unix_seconds(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  // Seconds beyond what 64-bit nanoseconds can hold are clamped to the ends of the range, which
  // keeps the multiplication below from overflowing.
  if (seconds > kMax) return UtcTime::max();
  if (seconds < kMin) return UtcTime::min();
  return UtcTime(chr::nanoseconds(seconds * kNanosPerSecond));
}

std::int64_t unix_millis(UtcTime t) { return chr::floor<chr::milliseconds>(t).time_since_epoch().count(); }

std::string format_utc(UtcTime t, std::string_view strftime_like) {
  // With whole seconds as input, %S prints no fractional digits.
  return date::format(std::string(strftime_like), chr::floor<chr::seconds>(t));
}

}  // namespace quenvor_base::time
