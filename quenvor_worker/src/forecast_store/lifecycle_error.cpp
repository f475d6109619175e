/*
 * Builds the error values shared by the forecast store and turns them into messages and a
 * transient flag. The factories start from of(), which sets the kind, and then fill just the
 * fields that to_string prints or is_transient tests for that kind. Fields belonging to other
 * kinds keep their defaults, so readers must check kind before relying on them.
 */
#include <fmt/format.h>

#include "quenvor_worker/forecast_store.hpp"

namespace quenvor_worker::forecast_store {

LifecycleError LifecycleError::of(Kind kind) {
  LifecycleError e;
  e.kind = kind;
  return e;
}

// Argument order matters, as both are JobKind: the message reads "expected" from the first and
// "received" from the second.
LifecycleError LifecycleError::wrong_job_kind(JobKind expected, JobKind actual) {
  LifecycleError e = of(Kind::WrongJobKind);
  e.expected_kind = expected;
  e.actual_kind = actual;
  return e;
}

LifecycleError LifecycleError::format_version(std::uint32_t version) {
  LifecycleError e = of(Kind::FormatVersion);
  e.version = version;
  return e;
}

LifecycleError LifecycleError::site_mismatch(std::string expected, std::string found) {
  LifecycleError e = of(Kind::SiteMismatch);
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

LifecycleError LifecycleError::profile_mismatch(std::string expected, std::string found) {
  LifecycleError e = of(Kind::ProfileMismatch);
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

LifecycleError LifecycleError::corrupt(std::string text) {
  LifecycleError e = of(Kind::CorruptArtifact);
  e.text = std::move(text);
  return e;
}

LifecycleError LifecycleError::model(std::string text) {
  LifecycleError e = of(Kind::Model);
  e.text = std::move(text);
  return e;
}

LifecycleError LifecycleError::database(std::string text, int code) {
  LifecycleError e = of(Kind::Database);
  e.text = std::move(text);
  e.db_code = code;
  return e;
}

// Keeps the numeric code beside the text; without it is_transient could not tell a lock conflict
// from a permanent failure.
LifecycleError LifecycleError::database(const DbError& error) { return database(error.to_string(), error.code); }

// SQLite puts the primary code in the low byte, so 517 & 0xff gives 5 and counts as busy, while
// 19, a constraint failure, does not. The kind is tested as well, because db_code has meaning only
// for Database errors.
bool LifecycleError::is_transient() const {
  // SQLITE_BUSY (5) and SQLITE_LOCKED (6) with any extended code.
  const int primary = db_code & 0xff;
  return kind == Kind::Database && (primary == 5 || primary == 6);
}

std::string LifecycleError::to_string() const {
  switch (kind) {
    case Kind::LostLease: return "forecast worker job lease is no longer active";
    case Kind::WrongJobKind:
      return fmt::format("expected {} job, received {}", jobs::to_text(expected_kind), jobs::to_text(actual_kind));
    case Kind::MissingActiveModel: return "no active compatible forecast model exists";
    case Kind::FormatVersion: return fmt::format("unsupported forecast artifact format version {}", version);
    case Kind::SchemaMismatch: return "forecast artifact schema hash is incompatible";
    case Kind::SiteMismatch:
      return fmt::format("forecast artifact site mismatch: expected {}, found {}", expected, found);
    case Kind::SeriesKindMismatch: return "forecast artifact series kind mismatch";
    case Kind::ProfileMismatch:
      return fmt::format("forecast artifact profile mismatch: expected {}, found {}", expected, found);
    case Kind::ChecksumMismatch: return "forecast artifact checksum mismatch";
    case Kind::CorruptArtifact: return fmt::format("corrupt forecast artifact: {}", text);
    case Kind::Model: return fmt::format("forecast model operation failed: {}", text);
    case Kind::Database: return fmt::format("forecast lifecycle database failed: {}", text);
  }
  // Reached only if kind holds a value outside the listed cases; it keeps the function returning a
  // string on every path.
  return "forecast lifecycle database failed: " + text;
}

}  // namespace quenvor_worker::forecast_store
