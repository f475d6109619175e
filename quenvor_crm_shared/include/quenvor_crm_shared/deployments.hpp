// Installation-profile revisions and their signed deployment to a site's node: revisions,
// revision details and diffs, deployment intents (signed and summarised), deployment events,
// the managed-deployment entitlement and the projection of what a node runs.
//
// Declared once with the JSON layer (`json_spec`): read with `json::from_str<T>`, written with
// `json::to_string` and `json::to_cbor` (every key in declared order, none as null,
// enumerations as their wire texts). `DeploymentIntentPayload`, `SignedDeploymentIntent` and
// the three projections refuse unknown keys ("unknown field `x`, expected one of ...");
// the other records skip them. `ProfileRevisionDetail` embeds the keys of its revision and
// reads only from the object form. The records check nothing beyond their JSON shape: ids,
// hashes and timestamps are carried as text.
//
// Plain value types that own their contents; distinct objects may be used from distinct
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/json.hpp"

namespace quenvor_crm_shared::deployments {

namespace json = quenvor_base::json;

// The profile hash that says "no profile is active": 64 zero digits.
inline constexpr std::string_view kNoActiveProfileSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Direction of a deployment in the site's revision order ("upgrade", "downgrade").
enum class DeploymentDirection { Upgrade, Downgrade };
// Returns "Upgrade" or "Downgrade".
std::string_view display_name(DeploymentDirection d);

// The kind of artifact an intent deploys ("installation_profile", the only kind).
enum class DeploymentArtifactKind { InstallationProfile };

// What the gateway believes is active on a node ("bootstrap", "active", "unmanaged", "unknown").
enum class ManagedProfileActivationState { Bootstrap, Active, Unmanaged, Unknown };

// One immutable revision of a site's installation profile.
struct ProfileRevision {
  std::string id;
  std::int64_t site_id = 0;
  std::uint64_t revision_ordinal = 0;
  std::uint32_t schema_version = 0;
  std::string git_sha;
  std::string profile_sha256;
  std::int64_t created_by_user_id = 0;
  std::optional<std::int64_t> approved_by_user_id;  // none while unapproved
  std::optional<std::string> approved_at;
  std::string created_at;
};

// A revision with its profile text; on the wire the revision's ten keys stand in the same
// object, followed by `profile_toml`.
struct ProfileRevisionDetail {
  ProfileRevision revision;
  std::string profile_toml;
};

// One changed value between two revisions; `before`/`after` are none where the value did not
// exist (null reads as none).
struct ProfileFieldChange {
  std::string path;
  std::optional<json::Value> before;
  std::optional<json::Value> after;
};

// The comparison of two revisions of one site.
struct ProfileRevisionDiff {
  std::string from_revision_id;
  std::string to_revision_id;
  std::string from_profile_sha256;
  std::string to_profile_sha256;
  bool changed = false;
  std::vector<ProfileFieldChange> changes;
};

// The thirteen facts the gateway signs when it issues a deployment intent. Strict.
struct DeploymentIntentPayload {
  std::uint16_t protocol_version = 0;
  std::string intent_id;
  std::string trust_domain_id;
  std::string installation_id;
  std::string node_id;
  std::uint64_t sequence = 0;
  DeploymentArtifactKind artifact_kind = DeploymentArtifactKind::InstallationProfile;
  std::string profile_revision_id;
  std::string profile_git_sha;
  std::string profile_sha256;
  std::string expected_active_profile_sha256;
  std::int64_t issued_at_unix = 0;
  std::int64_t expires_at_unix = 0;
};

// A payload with the signing key's id and its Ed25519 signature (base64url, kept as text and
// not verified here). Strict.
struct SignedDeploymentIntent {
  std::string key_id;
  DeploymentIntentPayload payload;
  std::string signature;
};

// An issued intent as the gateway lists it for a site.
struct DeploymentIntentSummary {
  std::string id;
  std::int64_t site_id = 0;
  std::int64_t monitor_id = 0;
  std::uint64_t sequence = 0;
  std::string profile_revision_id;
  std::optional<std::string> expected_active_revision_id;
  DeploymentDirection direction = DeploymentDirection::Upgrade;
  std::int64_t issued_at_unix = 0;
  std::int64_t expires_at_unix = 0;
  std::string latest_event;  // "issued" while the intent has no event
};

// One entry of an intent's event history; `source` and `event_type` are free text.
struct ProfileDeploymentEvent {
  std::string event_id;
  std::string intent_id;
  std::string source;
  std::string event_type;
  std::optional<std::string> reported_profile_sha256;
  std::optional<std::string> failure_code;
  std::optional<json::Value> detail;
  std::string created_at;
};

// Whether a site may receive managed deployments, and between which instants.
struct ManagedDeploymentEntitlement {
  std::int64_t site_id = 0;
  bool enabled = false;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  std::string updated_at;
};

// The body with which the dashboard asks the gateway to issue an intent.
struct CreateDeploymentIntentRequest {
  std::string intent_id;
  std::int64_t monitor_id = 0;
  std::string target_revision_id;
  std::optional<std::string> expected_active_revision_id;
  std::string expected_active_profile_sha256;
  DeploymentDirection direction = DeploymentDirection::Upgrade;
};

// What a node is believed to run. Strict.
struct ManagedActiveProfileProjection {
  ManagedProfileActivationState state = ManagedProfileActivationState::Unknown;
  std::optional<std::string> intent_id;
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> profile_revision_id;
  std::optional<std::string> profile_sha256;
};

// A deployment the node reported as staged without activating it. Strict.
struct ManagedStagedProfileProjection {
  std::string intent_id;
  std::uint64_t sequence = 0;
  std::string profile_revision_id;
  std::string profile_sha256;
};

// What is active and staged on a site's managed node. Strict, at every level.
struct ManagedNodeDeploymentProjection {
  std::int64_t site_id = 0;
  std::int64_t monitor_id = 0;
  std::string installation_id;
  std::string node_id;
  ManagedActiveProfileProjection active;
  std::optional<ManagedStagedProfileProjection> staged_only;
};

const json::EnumSpec<DeploymentDirection>& json_spec(json::Tag<DeploymentDirection>);
const json::EnumSpec<DeploymentArtifactKind>& json_spec(json::Tag<DeploymentArtifactKind>);
const json::EnumSpec<ManagedProfileActivationState>& json_spec(json::Tag<ManagedProfileActivationState>);
const json::RecordSpec<ProfileRevision>& json_spec(json::Tag<ProfileRevision>);
const json::RecordSpec<ProfileRevisionDetail>& json_spec(json::Tag<ProfileRevisionDetail>);
const json::RecordSpec<ProfileFieldChange>& json_spec(json::Tag<ProfileFieldChange>);
const json::RecordSpec<ProfileRevisionDiff>& json_spec(json::Tag<ProfileRevisionDiff>);
const json::RecordSpec<DeploymentIntentPayload>& json_spec(json::Tag<DeploymentIntentPayload>);
const json::RecordSpec<SignedDeploymentIntent>& json_spec(json::Tag<SignedDeploymentIntent>);
const json::RecordSpec<DeploymentIntentSummary>& json_spec(json::Tag<DeploymentIntentSummary>);
const json::RecordSpec<ProfileDeploymentEvent>& json_spec(json::Tag<ProfileDeploymentEvent>);
const json::RecordSpec<ManagedDeploymentEntitlement>& json_spec(json::Tag<ManagedDeploymentEntitlement>);
const json::RecordSpec<CreateDeploymentIntentRequest>& json_spec(json::Tag<CreateDeploymentIntentRequest>);
const json::RecordSpec<ManagedActiveProfileProjection>& json_spec(json::Tag<ManagedActiveProfileProjection>);
const json::RecordSpec<ManagedStagedProfileProjection>& json_spec(json::Tag<ManagedStagedProfileProjection>);
const json::RecordSpec<ManagedNodeDeploymentProjection>& json_spec(json::Tag<ManagedNodeDeploymentProjection>);

}  // namespace quenvor_crm_shared::deployments
