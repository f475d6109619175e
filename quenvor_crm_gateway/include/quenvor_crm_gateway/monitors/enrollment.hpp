// Enrollment claims: a one-time claim code an operator creates for a site, which a monitor
// agent redeems once for its own monitor, node id and key. Only the code's SHA-256 is stored.
//
// Functions run on the database thread with its `Sql` (one closure each, so a redeem's checks
// and writes commit together and a claim is consumed exactly once). Not thread-safe beyond that.
#pragma once

#include <cstdint>
#include <string>

#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/monitoring.hpp"

namespace quenvor_crm_gateway::monitors {

// Redeems the claim whose hash is SHA-256 of the trimmed `claim_code`: consumes it, creates an
// enabled monitor (status "unknown", a new UUID v7 node id, a new key of which only the hash is
// kept) and records the audit entry. Returns the answer with the plain key; NotFound when no
// open (unconsumed, unrevoked, unexpired) claim matches; InvalidRequest for a blank code;
// Database or AuditUnavailable otherwise (nothing then stays written).
[[nodiscard]] store::GwResult<quenvor_crm_shared::monitoring::RedeemEnrollmentClaimResponse> redeem_enrollment_claim(
    store::Sql& sql, const quenvor_crm_shared::monitoring::RedeemEnrollmentClaimRequest& request,
    quenvor_base::time::UtcTime now);

}  // namespace quenvor_crm_gateway::monitors
