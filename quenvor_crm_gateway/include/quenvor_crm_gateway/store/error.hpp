// The gateway's one error type, and the rule that sorts failed writes into client faults and
// database failures.
//
// `GatewayError` carries what an HTTP answer needs (status, code, client message) and the text
// the log shows; building the JSON answer from it is the HTTP layer's business. Plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/db.hpp"

namespace quenvor_crm_gateway::store {

class GatewayError {
 public:
  enum class Kind {
    kNotFound,
    kDatabase,
    kDatabaseUnavailable,
    kConstraintViolation,
    kAuditUnavailable,
    kForbidden,
    kManagedDeploymentEntitlementRequired,
    kManagedDeploymentUnavailable,
    kConflict,
    kInvalidRequest,
    kDeliveryFailed,
    kInternal,
  };

  [[nodiscard]] static GatewayError not_found() { return GatewayError(Kind::kNotFound, {}); }
  [[nodiscard]] static GatewayError database(quenvor_base::db::DbError e);
  [[nodiscard]] static GatewayError database_unavailable() { return GatewayError(Kind::kDatabaseUnavailable, {}); }
  [[nodiscard]] static GatewayError constraint_violation(std::string m) {
    return {Kind::kConstraintViolation, std::move(m)};
  }
  [[nodiscard]] static GatewayError audit_unavailable() { return GatewayError(Kind::kAuditUnavailable, {}); }
  [[nodiscard]] static GatewayError forbidden(std::string m) { return {Kind::kForbidden, std::move(m)}; }
  [[nodiscard]] static GatewayError entitlement_required() { return {Kind::kManagedDeploymentEntitlementRequired, {}}; }
  [[nodiscard]] static GatewayError managed_deployment_unavailable() {
    return {Kind::kManagedDeploymentUnavailable, {}};
  }
  [[nodiscard]] static GatewayError conflict(std::string m) { return {Kind::kConflict, std::move(m)}; }
  [[nodiscard]] static GatewayError invalid_request(std::string m) { return {Kind::kInvalidRequest, std::move(m)}; }
  [[nodiscard]] static GatewayError delivery_failed() { return {Kind::kDeliveryFailed, {}}; }
  [[nodiscard]] static GatewayError internal(std::string detail) { return {Kind::kInternal, std::move(detail)}; }

  // A write that failed after its closure had returned (the database thread learnt it later),
  // sorted as every failed write is: db_mutation_error.
  [[nodiscard]] static GatewayError failed_write(const quenvor_base::db::DbError& e);

  // A database failure passed on as it is (what the database thread answers when a commit
  // fails).
  GatewayError(quenvor_base::db::DbError e);  // NOLINT: implicit on purpose

  Kind kind() const { return kind_; }
  // HTTP status: 404, 503, 422, 403, 402, 409, 400, 502 or 500.
  [[nodiscard]] int status() const;
  // Stable snake_case code, e.g. "not_found", "database_unavailable".
  [[nodiscard]] std::string_view code() const;
  // What the client sees; database texts and internal details never appear here.
  [[nodiscard]] std::string client_message() const;
  // What the log shows.
  [[nodiscard]] std::string display() const;
  // What the log shows of a failure's cause: the database's own words (a full disk, a lock) for
  // kDatabase, not the answer's generic text; display() for the others.
  [[nodiscard]] std::string cause() const;
  // The payload text (message, or internal detail), empty for variants without one.
  const std::string& text() const { return text_; }
  // The database error of kDatabase.
  const std::optional<quenvor_base::db::DbError>& db_error() const { return db_; }

 private:
  GatewayError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<quenvor_base::db::DbError> db_;
};

template <class T>
using GwResult = std::expected<T, GatewayError>;

// 422 when the database's text (ASCII-lowered) names a constraint, foreign-key or not-null
// failure, else 503: a failed write that is no client fault is answered as the database being
// unavailable, the same as everywhere else.
[[nodiscard]] int mutation_error_status(std::string_view database_text);

// ConstraintViolation with the database's text for a client fault (see above), else Database.
// The refusal of a keyed digest's unique index is answered with the index its value's check
// names instead (store/value_digests.hpp).
[[nodiscard]] GatewayError db_mutation_error(quenvor_base::db::DbError e);

}  // namespace quenvor_crm_gateway::store
