// Zero-touch enrollment: a claim code exchanged once at the gateway for the monitor's
// credentials, kept in a credential file (mode 0600) for every later start.
//
// Functions run once at start-up, before any other task; they are not meant to run
// concurrently on the same file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"
#include "quenvor_crm_monitor/config.hpp"

namespace quenvor_crm_monitor::enrollment {

// The monitor's credentials as the gateway hands them out and the file keeps them.
struct EnrolledCredentials {
  std::int64_t site_id = 0;
  std::int64_t monitor_id = 0;
  std::string node_id;
  std::string api_key;
};

// True when `site_id` is at least 1 and the trimmed `api_key` is not empty.
bool usable(const EnrolledCredentials& c);

// Returns the claim URL for a configured gateway URL: trailing slashes removed, "/api/v1"
// added unless present, then "/enrollment/claim" (so the run loop's URL setting serves too).
std::string claim_url(std::string_view gateway_url);

// Returns the usable credentials stored at `path`, or none (missing, unreadable, undecodable
// with a warning, or unusable).
std::optional<EnrolledCredentials> load(const std::string& path);

// Stores `creds` at `path` (directories created, a fresh 0600 file fsynced and renamed into
// place). Returns nothing or the error sentence.
[[nodiscard]] quenvor_base::Result<void> store(const std::string& path, const EnrolledCredentials& creds);

// Redeems `claim_code` at the gateway with one POST. Returns usable credentials or the error.
[[nodiscard]] quenvor_base::Result<EnrolledCredentials> redeem(std::string_view gateway_url,
                                                               std::string_view claim_code,
                                                               std::string_view monitor_version,
                                                               std::optional<std::string> quenvor_version);

// Returns stored credentials, freshly redeemed and stored ones, none (nothing stored and no
// claim code), or the error of a failed redemption or store.
[[nodiscard]] quenvor_base::Result<std::optional<EnrolledCredentials>> ensure_enrolled(
    const config::EnrollmentBootstrap& bootstrap, std::string_view monitor_version);

const quenvor_base::json::RecordSpec<EnrolledCredentials>& json_spec(quenvor_base::json::Tag<EnrolledCredentials>);

}  // namespace quenvor_crm_monitor::enrollment
