// What the customer, site and device handlers share (private to src/crm): the write closure's
// answer, small text rules; the caller and the tenant check come from auth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/json.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/app/error.hpp"
#include "quenvor_crm_gateway/app/extract.hpp"
#include "quenvor_crm_gateway/app/queries.hpp"
#include "quenvor_crm_gateway/app/state.hpp"
#include "quenvor_crm_gateway/audit/audit_log.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::crm {

namespace http = quenvor_base::http;
namespace json = quenvor_base::json;

using app::unauthorized;
using auth::Caller;
using auth::caller_of;
using store::kNow;
using store::site_customer_id;

using routes::DeleteQuery;

// {"status": word} with `status`.
http::Response status_answer(int status, std::string_view word);
// The JSON answer of a finished write: `body` is the {"status": ...} text.
http::Response body_answer(int status, std::string body);

// `text` without surrounding ASCII white space; none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);
// ASCII letters lower-cased, other bytes unchanged (what the database's LOWER() does).
using quenvor_base::text::ascii_lower;

// JSON of an optional value (null when absent).
template <class T>
json::Value opt_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace quenvor_crm_gateway::crm
