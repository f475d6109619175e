/*
 * Maps the deployment enums and records to their JSON names, from profile revisions and
 * signing-key events to signed intents, node reports and projections. Each json_spec overload is
 * chosen by its Tag argument and returns a table that is built on the first call and then shared,
 * so references to it stay valid and concurrent first calls are handled by the language. The
 * tables describe shape only; checks on values, such as those of an intent, are made elsewhere. No
 * field here has a default, and field order matters because records can also be read as arrays.
 */
#include "quenvor_crm_shared/deployments.hpp"

namespace quenvor_crm_shared::deployments {

// Gives the label for people, capitalised unlike the JSON names below. Whatever is not Upgrade
// reads as "Downgrade", so a further enumerator would need its own case here.
std::string_view display_name(DeploymentDirection d) {
  return d == DeploymentDirection::Upgrade ? "Upgrade" : "Downgrade";
}

// These lower-case texts are the JSON form and are separate from display_name: a label can be
// reworded there without touching stored or transmitted data, but a new direction needs changes in
// both places.
const json::EnumSpec<DeploymentDirection>& json_spec(json::Tag<DeploymentDirection>) {
  static const auto spec = json::enumeration<DeploymentDirection>({
      {"upgrade", DeploymentDirection::Upgrade},
      {"downgrade", DeploymentDirection::Downgrade},
  });
  return spec;
}

// The same text is written as a literal by canonical_signing_bytes, which does not consult this
// table. Renaming it here alone would make the JSON and the signed text disagree, and a second
// kind would need a change to the signing code too.
const json::EnumSpec<DeploymentArtifactKind>& json_spec(json::Tag<DeploymentArtifactKind>) {
  static const auto spec = json::enumeration<DeploymentArtifactKind>({
      {"installation_profile", DeploymentArtifactKind::InstallationProfile},
  });
  return spec;
}

// The table is the only link between the enumerators and their texts, so a new event type has no
// JSON name until it gets a row here.
const json::EnumSpec<DeploymentSigningKeyEventType>& json_spec(json::Tag<DeploymentSigningKeyEventType>) {
  using E = DeploymentSigningKeyEventType;
  static const auto spec = json::enumeration<E>({
      {"trusted", E::Trusted},
      {"activated", E::Activated},
      {"retired", E::Retired},
      {"revoked", E::Revoked},
  });
  return spec;
}

// "staged" and "staged_only" are two different events although one text begins with the other, so
// code that handles the raw names must compare them whole. The same holds for "rolling_back" and
// "rolled_back", which report a rollback under way and one that is done.
const json::EnumSpec<NodeDeploymentEventType>& json_spec(json::Tag<NodeDeploymentEventType>) {
  using E = NodeDeploymentEventType;
  static const auto spec = json::enumeration<E>({
      {"rejected", E::Rejected},
      {"staged", E::Staged},
      {"staged_only", E::StagedOnly},
      {"applying", E::Applying},
      {"verifying", E::Verifying},
      {"succeeded", E::Succeeded},
      {"failed", E::Failed},
      {"rolling_back", E::RollingBack},
      {"rolled_back", E::RolledBack},
  });
  return spec;
}

// "unknown" is an ordinary value with its own text. Its row does not turn unrecognised texts into
// Unknown; it only gives that enumerator a name.
const json::EnumSpec<ManagedProfileActivationState>& json_spec(json::Tag<ManagedProfileActivationState>) {
  using S = ManagedProfileActivationState;
  static const auto spec = json::enumeration<S>({
      {"bootstrap", S::Bootstrap},
      {"active", S::Active},
      {"unmanaged", S::Unmanaged},
      {"unknown", S::Unknown},
  });
  return spec;
}

// The approval keys have no default, so in the positional form they need a place even when there
// is no value, with null standing for none. An array therefore holds all ten entries, in this
// order.
const json::RecordSpec<ProfileRevision>& json_spec(json::Tag<ProfileRevision>) {
  using R = ProfileRevision;
  static const auto spec =
      json::record<R>("ProfileRevision", {
                                             json::field<&R::id>("id"),
                                             json::field<&R::site_id>("site_id"),
                                             json::field<&R::revision_ordinal>("revision_ordinal"),
                                             json::field<&R::schema_version>("schema_version"),
                                             json::field<&R::git_sha>("git_sha"),
                                             json::field<&R::profile_sha256>("profile_sha256"),
                                             json::field<&R::created_by_user_id>("created_by_user_id"),
                                             json::field<&R::approved_by_user_id>("approved_by_user_id"),
                                             json::field<&R::approved_at>("approved_at"),
                                             json::field<&R::created_at>("created_at"),
                                         });
  return spec;
}

// flatten takes no key name: the keys of ProfileRevision stand in the same object as profile_toml
// instead of under a "revision" key. A key added to ProfileRevision thus appears here as well, and
// it must not be called "profile_toml", or the two would collide.
const json::RecordSpec<ProfileRevisionDetail>& json_spec(json::Tag<ProfileRevisionDetail>) {
  using R = ProfileRevisionDetail;
  static const auto spec = json::record<R>("ProfileRevisionDetail", {
                                                                        json::flatten<&R::revision>(),
                                                                        json::field<&R::profile_toml>("profile_toml"),
                                                                    });
  return spec;
}

// One entry describes one changed setting: path says where it is, and the two values are carried
// side by side, so a reader can show the change without loading either profile.
const json::RecordSpec<ProfileFieldChange>& json_spec(json::Tag<ProfileFieldChange>) {
  using R = ProfileFieldChange;
  static const auto spec = json::record<R>("ProfileFieldChange", {
                                                                     json::field<&R::path>("path"),
                                                                     json::field<&R::before>("before"),
                                                                     json::field<&R::after>("after"),
                                                                 });
  return spec;
}

// Nothing in the table ties changed to changes or to the two hashes. Whoever fills the record has
// to keep them consistent, and a reader gets them just as they were sent.
const json::RecordSpec<ProfileRevisionDiff>& json_spec(json::Tag<ProfileRevisionDiff>) {
  using R = ProfileRevisionDiff;
  static const auto spec =
      json::record<R>("ProfileRevisionDiff", {
                                                 json::field<&R::from_revision_id>("from_revision_id"),
                                                 json::field<&R::to_revision_id>("to_revision_id"),
                                                 json::field<&R::from_profile_sha256>("from_profile_sha256"),
                                                 json::field<&R::to_profile_sha256>("to_profile_sha256"),
                                                 json::field<&R::changed>("changed"),
                                                 json::field<&R::changes>("changes"),
                                             });
  return spec;
}

// This JSON is not what gets signed. canonical_signing_bytes builds its own text from the fields,
// so white space or key order in the JSON has no effect on a signature. For the same reason a key
// added here is not protected by the signature until it also gets a line in that text. Reading a
// payload does not run validate either; that happens when the signed text is built.
const json::RecordSpec<DeploymentIntentPayload>& json_spec(json::Tag<DeploymentIntentPayload>) {
  using R = DeploymentIntentPayload;
  static const auto spec = json::strict_record<R>(
      "DeploymentIntentPayload", {
                                     json::field<&R::protocol_version>("protocol_version"),
                                     json::field<&R::intent_id>("intent_id"),
                                     json::field<&R::trust_domain_id>("trust_domain_id"),
                                     json::field<&R::installation_id>("installation_id"),
                                     json::field<&R::node_id>("node_id"),
                                     json::field<&R::sequence>("sequence"),
                                     json::field<&R::artifact_kind>("artifact_kind"),
                                     json::field<&R::profile_revision_id>("profile_revision_id"),
                                     json::field<&R::profile_git_sha>("profile_git_sha"),
                                     json::field<&R::profile_sha256>("profile_sha256"),
                                     json::field<&R::expected_active_profile_sha256>("expected_active_profile_sha256"),
                                     json::field<&R::issued_at_unix>("issued_at_unix"),
                                     json::field<&R::expires_at_unix>("expires_at_unix"),
                                 });
  return spec;
}

// key_id stands beside the payload but is still bound by the signature, because it is the first
// key written into the signed text. Replacing it in transit therefore makes verification fail. The
// signature is carried as base64url text, which verify_signed_intent accepts only at 86
// characters.
const json::RecordSpec<SignedDeploymentIntent>& json_spec(json::Tag<SignedDeploymentIntent>) {
  using R = SignedDeploymentIntent;
  static const auto spec = json::strict_record<R>("SignedDeploymentIntent", {
                                                                                json::field<&R::key_id>("key_id"),
                                                                                json::field<&R::payload>("payload"),
                                                                                json::field<&R::signature>("signature"),
                                                                            });
  return spec;
}

// A summary identifies its target by site_id and monitor_id, where the signed payload uses
// installation_id and node_id. It holds neither the signature nor the profile hashes, so an intent
// cannot be verified from it; that takes the SignedDeploymentIntent.
const json::RecordSpec<DeploymentIntentSummary>& json_spec(json::Tag<DeploymentIntentSummary>) {
  using R = DeploymentIntentSummary;
  static const auto spec = json::record<R>(
      "DeploymentIntentSummary", {
                                     json::field<&R::id>("id"),
                                     json::field<&R::site_id>("site_id"),
                                     json::field<&R::monitor_id>("monitor_id"),
                                     json::field<&R::sequence>("sequence"),
                                     json::field<&R::profile_revision_id>("profile_revision_id"),
                                     json::field<&R::expected_active_revision_id>("expected_active_revision_id"),
                                     json::field<&R::direction>("direction"),
                                     json::field<&R::issued_at_unix>("issued_at_unix"),
                                     json::field<&R::expires_at_unix>("expires_at_unix"),
                                     json::field<&R::latest_event>("latest_event"),
                                 });
  return spec;
}

// Holds the five keys of NodeDeploymentEventReport plus intent_id, source and created_at, which
// the report does not carry and which have to be supplied when a report becomes an event. A key
// added to the report needs a counterpart here if it is to be shown.
const json::RecordSpec<ProfileDeploymentEvent>& json_spec(json::Tag<ProfileDeploymentEvent>) {
  using R = ProfileDeploymentEvent;
  static const auto spec =
      json::record<R>("ProfileDeploymentEvent", {
                                                    json::field<&R::event_id>("event_id"),
                                                    json::field<&R::intent_id>("intent_id"),
                                                    json::field<&R::source>("source"),
                                                    json::field<&R::event_type>("event_type"),
                                                    json::field<&R::reported_profile_sha256>("reported_profile_sha256"),
                                                    json::field<&R::failure_code>("failure_code"),
                                                    json::field<&R::detail>("detail"),
                                                    json::field<&R::created_at>("created_at"),
                                                });
  return spec;
}

// The middle three keys are those of UpdateManagedDeploymentEntitlementRequest; site_id and
// updated_at appear only here, so an update body cannot set them.
const json::RecordSpec<ManagedDeploymentEntitlement>& json_spec(json::Tag<ManagedDeploymentEntitlement>) {
  using R = ManagedDeploymentEntitlement;
  static const auto spec =
      json::record<R>("ManagedDeploymentEntitlement", {
                                                          json::field<&R::site_id>("site_id"),
                                                          json::field<&R::enabled>("enabled"),
                                                          json::field<&R::valid_from>("valid_from"),
                                                          json::field<&R::valid_until>("valid_until"),
                                                          json::field<&R::updated_at>("updated_at"),
                                                      });
  return spec;
}

// The requester names the intent, the monitor and the revisions, but sends no sequence, validity
// times or signature. Those belong to the signed payload and have to be added before the intent
// can be signed. The active profile is stated both by revision id and by hash; of the two, only
// the hash has a place in the signed payload.
const json::RecordSpec<CreateDeploymentIntentRequest>& json_spec(json::Tag<CreateDeploymentIntentRequest>) {
  using R = CreateDeploymentIntentRequest;
  static const auto spec =
      json::strict_record<R>("CreateDeploymentIntentRequest",
                             {
                                 json::field<&R::intent_id>("intent_id"),
                                 json::field<&R::monitor_id>("monitor_id"),
                                 json::field<&R::target_revision_id>("target_revision_id"),
                                 json::field<&R::expected_active_revision_id>("expected_active_revision_id"),
                                 json::field<&R::expected_active_profile_sha256>("expected_active_profile_sha256"),
                                 json::field<&R::direction>("direction"),
                             });
  return spec;
}

// The requester picks the revision id and sends the profile text, but no hash, ordinal or schema
// version. Those are keys of ProfileRevision, so they have to be worked out on the receiving side.
const json::RecordSpec<CreateProfileRevisionRequest>& json_spec(json::Tag<CreateProfileRevisionRequest>) {
  using R = CreateProfileRevisionRequest;
  static const auto spec =
      json::strict_record<R>("CreateProfileRevisionRequest", {
                                                                 json::field<&R::revision_id>("revision_id"),
                                                                 json::field<&R::git_sha>("git_sha"),
                                                                 json::field<&R::profile_toml>("profile_toml"),
                                                             });
  return spec;
}

// The key travels as text, while ed25519_verify accepts only 32 raw bytes, so it must be decoded
// before it can serve as a TrustedDeploymentKey. The request has no key for the acting user or the
// creation time, so a sender cannot claim either one.
const json::RecordSpec<CreateDeploymentSigningKeyEventRequest>& json_spec(
    json::Tag<CreateDeploymentSigningKeyEventRequest>) {
  using R = CreateDeploymentSigningKeyEventRequest;
  static const auto spec = json::strict_record<R>("CreateDeploymentSigningKeyEventRequest",
                                                  {
                                                      json::field<&R::event_id>("event_id"),
                                                      json::field<&R::trust_domain_id>("trust_domain_id"),
                                                      json::field<&R::key_id>("key_id"),
                                                      json::field<&R::event_type>("event_type"),
                                                      json::field<&R::public_key_base64url>("public_key_base64url"),
                                                      json::field<&R::effective_at>("effective_at"),
                                                  });
  return spec;
}

// Repeats the six request keys in the same order and adds actor_user_id and created_at. Changes to
// the shared keys have to be made in both tables, since neither is derived from the other.
const json::RecordSpec<DeploymentSigningKeyEvent>& json_spec(json::Tag<DeploymentSigningKeyEvent>) {
  using R = DeploymentSigningKeyEvent;
  static const auto spec =
      json::record<R>("DeploymentSigningKeyEvent", {
                                                       json::field<&R::event_id>("event_id"),
                                                       json::field<&R::trust_domain_id>("trust_domain_id"),
                                                       json::field<&R::key_id>("key_id"),
                                                       json::field<&R::event_type>("event_type"),
                                                       json::field<&R::public_key_base64url>("public_key_base64url"),
                                                       json::field<&R::effective_at>("effective_at"),
                                                       json::field<&R::actor_user_id>("actor_user_id"),
                                                       json::field<&R::created_at>("created_at"),
                                                   });
  return spec;
}

// The body does not say which site it concerns, so that has to come from the request around it.
// All three values are listed together, which makes this a statement of the whole entitlement and
// not of a single change.
const json::RecordSpec<UpdateManagedDeploymentEntitlementRequest>& json_spec(
    json::Tag<UpdateManagedDeploymentEntitlementRequest>) {
  using R = UpdateManagedDeploymentEntitlementRequest;
  static const auto spec = json::strict_record<R>("UpdateManagedDeploymentEntitlementRequest",
                                                  {
                                                      json::field<&R::enabled>("enabled"),
                                                      json::field<&R::valid_from>("valid_from"),
                                                      json::field<&R::valid_until>("valid_until"),
                                                  });
  return spec;
}

// No key names the intent the report belongs to, so the receiver must know it from the request
// around it. event_id comes from the node, which gives a repeated report the means to be
// recognised.
const json::RecordSpec<NodeDeploymentEventReport>& json_spec(json::Tag<NodeDeploymentEventReport>) {
  using R = NodeDeploymentEventReport;
  static const auto spec = json::strict_record<R>(
      "NodeDeploymentEventReport", {
                                       json::field<&R::event_id>("event_id"),
                                       json::field<&R::event_type>("event_type"),
                                       json::field<&R::reported_profile_sha256>("reported_profile_sha256"),
                                       json::field<&R::failure_code>("failure_code"),
                                       json::field<&R::detail>("detail"),
                                   });
  return spec;
}

// event_id has the same name as in the report, so an answer can be paired with the report it
// acknowledges.
const json::RecordSpec<NodeDeploymentEventAck>& json_spec(json::Tag<NodeDeploymentEventAck>) {
  using R = NodeDeploymentEventAck;
  static const auto spec = json::record<R>("NodeDeploymentEventAck", {
                                                                         json::field<&R::event_id>("event_id"),
                                                                         json::field<&R::duplicate>("duplicate"),
                                                                     });
  return spec;
}

// The signature covers profile_toml only through the payload's profile_sha256.
// verify_signed_intent never sees the profile text, so a receiver has to hash it and compare the
// result before relying on it.
const json::RecordSpec<NodeDeploymentBundle>& json_spec(json::Tag<NodeDeploymentBundle>) {
  using R = NodeDeploymentBundle;
  static const auto spec =
      json::strict_record<R>("NodeDeploymentBundle", {
                                                         json::field<&R::signed_intent>("signed_intent"),
                                                         json::field<&R::profile_toml>("profile_toml"),
                                                     });
  return spec;
}

// The bundle sits under a key of its own, so anything added to the response later stands beside
// the deployment and leaves the bundle's strict table untouched.
const json::RecordSpec<ClaimNodeDeploymentResponse>& json_spec(json::Tag<ClaimNodeDeploymentResponse>) {
  using R = ClaimNodeDeploymentResponse;
  static const auto spec =
      json::strict_record<R>("ClaimNodeDeploymentResponse", {
                                                                json::field<&R::deployment>("deployment"),
                                                            });
  return spec;
}

// Has the four keys of the staged projection with state in front of them. In the positional form
// that moves each shared value by one place: intent_id is the second entry here but the first
// there.
const json::RecordSpec<ManagedActiveProfileProjection>& json_spec(json::Tag<ManagedActiveProfileProjection>) {
  using R = ManagedActiveProfileProjection;
  static const auto spec = json::strict_record<R>("ManagedActiveProfileProjection",
                                                  {
                                                      json::field<&R::state>("state"),
                                                      json::field<&R::intent_id>("intent_id"),
                                                      json::field<&R::sequence>("sequence"),
                                                      json::field<&R::profile_revision_id>("profile_revision_id"),
                                                      json::field<&R::profile_sha256>("profile_sha256"),
                                                  });
  return spec;
}

// There is no state key, unlike in the active projection: the activation states describe what is
// running, and a staged profile is not.
const json::RecordSpec<ManagedStagedProfileProjection>& json_spec(json::Tag<ManagedStagedProfileProjection>) {
  using R = ManagedStagedProfileProjection;
  static const auto spec = json::strict_record<R>("ManagedStagedProfileProjection",
                                                  {
                                                      json::field<&R::intent_id>("intent_id"),
                                                      json::field<&R::sequence>("sequence"),
                                                      json::field<&R::profile_revision_id>("profile_revision_id"),
                                                      json::field<&R::profile_sha256>("profile_sha256"),
                                                  });
  return spec;
}

// Joins both ways of naming one target, site_id and monitor_id as the deployment summary uses
// them, and installation_id and node_id as the signed payload does. Active and staged profiles
// have separate keys, so both can be reported at once.
const json::RecordSpec<ManagedNodeDeploymentProjection>& json_spec(json::Tag<ManagedNodeDeploymentProjection>) {
  using R = ManagedNodeDeploymentProjection;
  static const auto spec =
      json::strict_record<R>("ManagedNodeDeploymentProjection", {
                                                                    json::field<&R::site_id>("site_id"),
                                                                    json::field<&R::monitor_id>("monitor_id"),
                                                                    json::field<&R::installation_id>("installation_id"),
                                                                    json::field<&R::node_id>("node_id"),
                                                                    json::field<&R::active>("active"),
                                                                    json::field<&R::staged_only>("staged_only"),
                                                                });
  return spec;
}

}  // namespace quenvor_crm_shared::deployments
