/*
 * Sorts failures into kinds and gives each kind its HTTP status, its stable code and its texts. A
 * database error arrives either as it is, always as kDatabase, or through the write path, which
 * reads the error's text to tell a refused value from a database that failed. The accessors then
 * switch on the kind alone, so a new kind needs a case in each of them that should not fall
 * through to the internal or default answer.
 */
#include "quenvor_crm_gateway/store/error.hpp"

#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"

namespace quenvor_crm_gateway::store {

GatewayError GatewayError::database(quenvor_base::db::DbError e) { return GatewayError(std::move(e)); }

// Unlike database(), this classifies the error, so a broken constraint becomes a 422 here and a
// 503 there. The caller keeps its error, as a copy is passed on.
GatewayError GatewayError::failed_write(const quenvor_base::db::DbError& e) { return db_mutation_error(e); }

GatewayError::GatewayError(quenvor_base::db::DbError e) : kind_(Kind::kDatabase), db_(std::move(e)) {}

int GatewayError::status() const {
  switch (kind_) {
    case Kind::kNotFound: return 404;
    case Kind::kDatabase:
    case Kind::kDatabaseUnavailable:
    case Kind::kAuditUnavailable:
    case Kind::kManagedDeploymentUnavailable: return 503;
    case Kind::kConstraintViolation: return 422;
    case Kind::kForbidden: return 403;
    case Kind::kManagedDeploymentEntitlementRequired: return 402;
    case Kind::kConflict: return 409;
    case Kind::kInvalidRequest: return 400;
    case Kind::kDeliveryFailed: return 502;
    case Kind::kInternal: return 500;
  }
  // Reached only by a value outside the listed kinds; with no default above, a compiler can still
  // warn about a kind left out.
  return 500;
}

std::string_view GatewayError::code() const {
  switch (kind_) {
    case Kind::kNotFound: return "not_found";
    case Kind::kDatabase:
    case Kind::kDatabaseUnavailable: return "database_unavailable";
    case Kind::kConstraintViolation: return "constraint_violation";
    case Kind::kAuditUnavailable: return "audit_unavailable";
    case Kind::kForbidden: return "forbidden";
    case Kind::kManagedDeploymentEntitlementRequired: return "managed_deployment_entitlement_required";
    case Kind::kManagedDeploymentUnavailable: return "managed_deployment_unavailable";
    case Kind::kConflict: return "conflict";
    case Kind::kInvalidRequest: return "invalid_request";
    case Kind::kDeliveryFailed: return "delivery_failed";
    case Kind::kInternal: return "internal_error";
  }
  return "internal_error";
}

// Four kinds hand text_ to the client word for word, so what is put there must be fit to show. The
// text of an internal or database error is withheld behind a fixed phrase.
std::string GatewayError::client_message() const {
  switch (kind_) {
    case Kind::kNotFound: return "not found";
    case Kind::kDatabase:
    case Kind::kDatabaseUnavailable: return "database unavailable";
    case Kind::kAuditUnavailable: return "audit log unavailable";
    case Kind::kManagedDeploymentEntitlementRequired:
      return "an active site managed-deployment entitlement is required";
    case Kind::kManagedDeploymentUnavailable: return "managed deployment signing is not configured";
    case Kind::kDeliveryFailed: return "alert delivery failed";
    case Kind::kInternal: return "internal server error";
    case Kind::kConstraintViolation:
    case Kind::kForbidden:
    case Kind::kConflict:
    case Kind::kInvalidRequest: return text_;
  }
  return "internal server error";
}

// Differs from client_message() where it matters: an internal error shows its text_ here, while
// forbidden and conflict drop theirs for a bare word.
std::string GatewayError::display() const {
  switch (kind_) {
    case Kind::kForbidden: return "forbidden";
    case Kind::kConflict: return "conflict";
    case Kind::kManagedDeploymentEntitlementRequired: return "managed deployment entitlement required";
    case Kind::kManagedDeploymentUnavailable: return "managed deployment unavailable";
    case Kind::kInternal: return text_;
    default: return client_message();
  }
}

// Prefers the full text of the database error, which client_message() hides.
std::string GatewayError::cause() const { return db_ ? db_->to_string() : display(); }

// Judges by words in the message, lowered first because the list is lower case: "UNIQUE constraint
// failed" gives 422, "database is locked" gives 503.
int mutation_error_status(std::string_view text) {
  const std::string lowered = quenvor_base::text::ascii_lower(text);
  for (std::string_view word : {"constraint", "foreign key", "not null"}) {
    if (lowered.find(word) != std::string::npos) return 422;
  }
  return 503;
}

GatewayError db_mutation_error(quenvor_base::db::DbError e) {
  std::string text = e.to_string();
  // Asked before the word search, so a digest refusal keeps its own error even if its text also
  // contains a word such as "constraint".
  if (auto refusal = digest_refusal(text)) return std::move(*refusal);
  if (mutation_error_status(text) == 422) return GatewayError::constraint_violation(std::move(text));
  return GatewayError(std::move(e));
}

}  // namespace quenvor_crm_gateway::store
