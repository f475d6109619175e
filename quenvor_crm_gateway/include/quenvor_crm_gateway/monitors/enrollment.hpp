// Enrollment claims: a one-time claim code an operator creates for a site, which a monitor
// agent redeems once for its own monitor, node id and key. Only the code's SHA-256 is stored.
//
// Functions run on the database thread with its `Sql` (one closure each, so a redeem's checks
// and writes commit together and a claim is consumed exactly once). Not thread-safe beyond that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/time.hpp"
#include "quenvor_crm_gateway/auth/auth.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/monitoring.hpp"

namespace quenvor_crm_gateway::monitors {

// A new claim code: a fixed prefix and 43 characters of unpadded URL-safe Base64 of 32 random bytes.
std::string generate_enrollment_claim_code();

// How long a claim stays open: `ttl_seconds` of the request, 24 hours when absent, from 60 s
// up to 30 days.
inline constexpr std::uint64_t kClaimDefaultTtlSeconds = 24 * 3600;
inline constexpr std::uint64_t kClaimMinTtlSeconds = 60;
inline constexpr std::uint64_t kClaimMaxTtlSeconds = 30 * 24 * 3600;

// Creates an open claim for a reachable site (see monitor_records.hpp for the scope), keeping
// only the code's SHA-256, and records "enrollment_claim.create" (without the code). Returns
// the answer with the plain code (the only time it is shown); InvalidRequest for a TTL out of
// range, NotFound for a site out of reach, Database or AuditUnavailable (nothing then stays).
[[nodiscard]] store::GwResult<quenvor_crm_shared::monitoring::EnrollmentClaimResponse> create_enrollment_claim(
    store::Sql& sql, std::optional<std::int64_t> tenant, const auth::AuthenticatedUser& actor, std::int64_t site_id,
    const quenvor_crm_shared::monitoring::CreateEnrollmentClaimRequest& request, quenvor_base::time::UtcTime now);

// Redeems the claim whose hash is SHA-256 of the trimmed `claim_code`: consumes it, creates an
// enabled monitor (status "unknown", a new UUID v7 node id, a new key of which only the hash is
// kept) and records the audit entry. Returns the answer with the plain key; NotFound when no
// open (unconsumed, unrevoked, unexpired) claim matches; InvalidRequest for a blank code;
// Database or AuditUnavailable otherwise (nothing then stays written).
[[nodiscard]] store::GwResult<quenvor_crm_shared::monitoring::RedeemEnrollmentClaimResponse> redeem_enrollment_claim(
    store::Sql& sql, const quenvor_crm_shared::monitoring::RedeemEnrollmentClaimRequest& request,
    quenvor_base::time::UtcTime now);

}  // namespace quenvor_crm_gateway::monitors
