// Installation-profile revisions and their signed deployment to a site's node: revisions,
// revision details and diffs, deployment intents (signed and summarised), deployment events,
// the managed-deployment entitlement and the projection of what a node runs.
//
// Declared once with the JSON layer (`json_spec`): read with `json::from_str<T>`, written with
// `json::to_string` and `json::to_cbor` (every key in declared order, none as null,
// enumerations as their wire texts). `DeploymentIntentPayload`, `SignedDeploymentIntent` and
// the three projections and the request bodies refuse unknown keys ("unknown field `x`,
// expected one of ..."); the other records skip them. `ProfileRevisionDetail` embeds the keys of its revision and
// reads only from the object form. Decoding checks nothing beyond the JSON shape: ids, hashes
// and timestamps are carried as text; `DeploymentIntentPayload::validate` checks an intent
// before it is signed, and deployment_verify.hpp checks a signed one.
//
// Plain value types that own their contents; distinct objects may be used from distinct
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor_base/error.hpp"
#include "quenvor_base/json.hpp"

namespace quenvor_crm_shared::deployments {

namespace json = quenvor_base::json;

// The profile hash that says "no profile is active": 64 zero digits.
inline constexpr std::string_view kNoActiveProfileSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Direction of a deployment in the site's revision order ("upgrade", "downgrade").
enum class DeploymentDirection { Upgrade, Downgrade };
// Returns "Upgrade" or "Downgrade".
[[nodiscard]] std::string_view display_name(DeploymentDirection d);

// The kind of artifact an intent deploys ("installation_profile", the only kind).
enum class DeploymentArtifactKind { InstallationProfile };

// What happened to a signing key ("trusted", "activated", "retired", "revoked").
enum class DeploymentSigningKeyEventType { Trusted, Activated, Retired, Revoked };

// A node's report on an intent ("rejected", "staged", "staged_only", "applying", "verifying",
// "succeeded", "failed", "rolling_back", "rolled_back").
enum class NodeDeploymentEventType {
  Rejected,
  Staged,
  StagedOnly,
  Applying,
  Verifying,
  Succeeded,
  Failed,
  RollingBack,
  RolledBack
};

// Returns true exactly for a version-7, RFC 9562-variant UUID written in its 36-character
// lower-case hyphenated form (no braces, prefix, blanks or upper-case digits).
[[nodiscard]] bool canonical_uuid(std::string_view text);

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

  // Checks the payload for signing by key `key_id`: protocol version 1, key id form, canonical
  // UUIDv7 ids, a non-zero sequence, hash forms and a 1..300 s window, in that order. Returns
  // nothing on success, else the first failing rule's message.
  [[nodiscard]] quenvor_base::Result<void> validate(std::string_view key_id) const;
  // Returns the exact bytes the signer signs and the node rebuilds (a tag line and one line per
  // signed field, each ended by "\n"), or the message of `validate`.
  [[nodiscard]] quenvor_base::Result<std::string> canonical_signing_bytes(std::string_view key_id) const;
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

// The body with which the dashboard asks the gateway to issue an intent. Strict.
struct CreateDeploymentIntentRequest {
  std::string intent_id;
  std::int64_t monitor_id = 0;
  std::string target_revision_id;
  std::optional<std::string> expected_active_revision_id;
  std::string expected_active_profile_sha256;
  DeploymentDirection direction = DeploymentDirection::Upgrade;
};

// A new profile revision of a site. Strict.
struct CreateProfileRevisionRequest {
  std::string revision_id;
  std::string git_sha;
  std::string profile_toml;
};

// A change of a signing key's state. Strict.
struct CreateDeploymentSigningKeyEventRequest {
  std::string event_id;
  std::string trust_domain_id;
  std::string key_id;
  DeploymentSigningKeyEventType event_type = DeploymentSigningKeyEventType::Trusted;
  std::string public_key_base64url;
  std::string effective_at;
};

// A recorded signing-key event, as the gateway answers it.
struct DeploymentSigningKeyEvent {
  std::string event_id;
  std::string trust_domain_id;
  std::string key_id;
  DeploymentSigningKeyEventType event_type = DeploymentSigningKeyEventType::Trusted;
  std::string public_key_base64url;
  std::string effective_at;
  std::int64_t actor_user_id = 0;
  std::string created_at;
};

// Turns managed deployments of a site on or off. Strict.
struct UpdateManagedDeploymentEntitlementRequest {
  bool enabled = false;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
};

// A node's report on one intent, sent with its monitor key. Strict; `detail` null is none.
struct NodeDeploymentEventReport {
  std::string event_id;
  NodeDeploymentEventType event_type = NodeDeploymentEventType::Rejected;
  std::optional<std::string> reported_profile_sha256;
  std::optional<std::string> failure_code;
  std::optional<json::Value> detail;
};

// The answer to a report; `duplicate` is true when the event had been recorded before.
struct NodeDeploymentEventAck {
  std::string event_id;
  bool duplicate = false;
};

// A signed intent with the profile it deploys.
struct NodeDeploymentBundle {
  SignedDeploymentIntent signed_intent;
  std::string profile_toml;
};

// The answer of a claim that found a pending deployment.
struct ClaimNodeDeploymentResponse {
  NodeDeploymentBundle deployment;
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
const json::EnumSpec<DeploymentSigningKeyEventType>& json_spec(json::Tag<DeploymentSigningKeyEventType>);
const json::EnumSpec<NodeDeploymentEventType>& json_spec(json::Tag<NodeDeploymentEventType>);
const json::RecordSpec<CreateProfileRevisionRequest>& json_spec(json::Tag<CreateProfileRevisionRequest>);
const json::RecordSpec<CreateDeploymentSigningKeyEventRequest>& json_spec(
    json::Tag<CreateDeploymentSigningKeyEventRequest>);
const json::RecordSpec<DeploymentSigningKeyEvent>& json_spec(json::Tag<DeploymentSigningKeyEvent>);
const json::RecordSpec<UpdateManagedDeploymentEntitlementRequest>& json_spec(
    json::Tag<UpdateManagedDeploymentEntitlementRequest>);
const json::RecordSpec<NodeDeploymentEventReport>& json_spec(json::Tag<NodeDeploymentEventReport>);
const json::RecordSpec<NodeDeploymentEventAck>& json_spec(json::Tag<NodeDeploymentEventAck>);
const json::RecordSpec<NodeDeploymentBundle>& json_spec(json::Tag<NodeDeploymentBundle>);
const json::RecordSpec<ClaimNodeDeploymentResponse>& json_spec(json::Tag<ClaimNodeDeploymentResponse>);
const json::RecordSpec<ManagedActiveProfileProjection>& json_spec(json::Tag<ManagedActiveProfileProjection>);
const json::RecordSpec<ManagedStagedProfileProjection>& json_spec(json::Tag<ManagedStagedProfileProjection>);
const json::RecordSpec<ManagedNodeDeploymentProjection>& json_spec(json::Tag<ManagedNodeDeploymentProjection>);

}  // namespace quenvor_crm_shared::deployments
