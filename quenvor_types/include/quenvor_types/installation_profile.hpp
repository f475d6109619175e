// The installation profile: the technical description of one site's installation, read from
// TOML, checked before activation, and identified by its canonical JSON text and SHA-256.
//
// The canonical text and identity are shared with nodes outside this system, so their bytes
// never change for a given profile: members in declaration order, loads sorted by id, each
// load's capabilities sorted and de-duplicated, no white space.
//
// `InstallationProfile` is a plain value without internal synchronisation; every operation
// here is a pure function and may run on any number of threads, also on one shared record.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_types/installation_profile/loads.hpp"
#include "quenvor_types/installation_profile/sections.hpp"

namespace quenvor_types::installation_profile {

struct InstallationProfile {
  std::uint32_t schema_version = 0;  // only 1 passes activation
  SiteProfile site;
  InverterProfile inverter;
  std::vector<LoadProfile> loads;  // in document order
  PlannerProfile planner;
  ForecastProfile forecasting;
  FeatureGates features;
  std::set<std::string> secret_refs;  // names of secrets, never values; byte order

  // Reads a profile from TOML text. On failure returns the reader's description of the
  // first problem, starting "TOML parse error at line L, column C" where it is known.
  [[nodiscard]] static quenvor_base::Result<InstallationProfile> parse_toml(std::string_view text);

  // Returns the canonical JSON text of the normalised profile. Never fails in practice; the
  // error path only carries a writer failure.
  [[nodiscard]] quenvor_base::Result<std::string> canonical_json() const;

  // Returns 64 lower-case hex characters: SHA-256 of the line
  // "quenvor-installation-profile-canonical-v1", a line feed, and the canonical JSON.
  [[nodiscard]] quenvor_base::Result<std::string> canonical_sha256() const;

  // Returns success, or every problem that stops the profile from being activated, in a
  // fixed rule order. `live_activation_approved` with the stage-1 live gate allows live parts.
  [[nodiscard]] std::expected<void, std::vector<ValidationError>> validate_for_activation(
      bool live_activation_approved) const;

  bool operator==(const InstallationProfile&) const = default;
};

// Appends at most one error to `errors`: "invalid_secret_reference" when `reference` is blank
// or holds white space, else "missing_secret_reference" when `secret_refs` lacks it.
// `owner` names the referring part in the message ("inverter", "actuator", ...).
void validate_secret_reference(std::string_view owner, std::string_view reference,
                               const std::set<std::string>& secret_refs, std::vector<ValidationError>& errors);

// Returns true when `entity_id` is `domain`, ".", and one or more of [a-z0-9_].
bool valid_entity_id(std::string_view domain, std::string_view entity_id);

// Returns true when `endpoint` is a "simulated://<name>" address ([A-Za-z0-9_-]+).
bool valid_simulated_endpoint(std::string_view endpoint);

// Returns true when `endpoint` is an absolute http(s) URL with a host, no user name or
// password, and, for a domain host, letter-digit-hyphen labels.
bool valid_home_assistant_endpoint(std::string_view endpoint);

}  // namespace quenvor_types::installation_profile
