// What the customer, site and device handlers share (private to src/crm): the caller, the
// write closure's answer, the tenant and uniqueness checks, small text rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/json.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::crm {

namespace http = quenvor_base::http;
namespace json = quenvor_base::json;

// The caller of an authenticated route, as the authentication layer resolved it, with the
// rules the handlers apply to it.
struct Caller {
  std::int64_t id = 0;
  std::string email;
  std::string role;
  std::optional<std::int64_t> tenant_customer_id;

  bool is_admin() const { return role == "admin"; }
  // True when the tenant scope keeps this caller away from `customer_id`'s records.
  bool outside(std::optional<std::int64_t> customer_id) const {
    return tenant_customer_id && customer_id != tenant_customer_id;
  }
  auth::AuthenticatedUser actor() const { return {id, email, role, tenant_customer_id}; }
};

// The caller the authentication layer stored, or none (the route then answers 401).
std::optional<Caller> caller_of(const http::Request& request);
http::Response unauthorized(const http::Request& request);

// The query of the delete routes: `hard` is "true" or "false", absent means false.
struct DeleteQuery {
  bool hard = false;
};
const app::QuerySpec<DeleteQuery>& query_spec(json::Tag<DeleteQuery>);

// {"status": word} with `status`.
http::Response status_answer(int status, std::string_view word);
// The JSON answer of a finished write: `body` is the {"status": ...} text.
http::Response body_answer(int status, std::string body);

// `text` without surrounding ASCII white space; none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);
// ASCII letters lower-cased, other bytes unchanged (what the database's LOWER() does).
using quenvor_base::text::ascii_lower;

// The `customer_id` of a site (archived ones too); none when there is no such site.
[[nodiscard]] store::DbResult<std::optional<std::int64_t>> site_customer_id(store::Sql& sql, std::int64_t site_id);

// Uniqueness the database cannot see through the cipher text: `rows_sql` (with `rows_args`)
// selects id and stored text of the rows the new value must differ from; each is decrypted and
// compared with `plain`, letter case of ASCII ignored (the unique index's LOWER()). A match is
// the ConstraintViolation the index `index_name` would give; rows with the id `self` are skipped.
[[nodiscard]] store::GwResult<void> ensure_unique_plain(store::Sql& sql, const store::FieldCipher& cipher,
                                                        std::string_view rows_sql, const store::Args& rows_args,
                                                        std::string_view plain, std::string_view index_name,
                                                        std::optional<std::int64_t> self = std::nullopt);

// JSON of an optional value (null when absent).
template <class T>
json::Value opt_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

inline constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

}  // namespace quenvor_crm_gateway::crm
