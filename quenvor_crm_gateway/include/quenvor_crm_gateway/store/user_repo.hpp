// Users and service API keys: the row mappers, key generation and creation, the active-user
// lookup and the rule that keeps one active administrator.
//
// Functions run on the database thread with its `Sql`. Only the SHA-256 of a service key is
// stored; the key text leaves the gateway once, in the creation answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::store {

inline constexpr std::string_view kUserColumns =
    "id, email, display_name, role, active, tenant_customer_id, created_at, updated_at, last_login_at";
inline constexpr std::string_view kServiceKeyColumns =
    "id, name, prefix, active, created_at, last_used_at, revoked_at, expires_at";
// Twelve characters: product, kind, mode.
inline constexpr std::string_view kServiceKeyPrefix = "qvr_svc_live";

[[nodiscard]] std::optional<quenvor_crm_shared::models::User> user_from_row(const Row& row);
[[nodiscard]] std::optional<quenvor_crm_shared::responses::ServiceApiKeyMetadata> service_key_metadata_from_row(
    const Row& row);
// Column 3 of the row as text, or empty.
[[nodiscard]] std::string service_key_created_at(const Row& row);
// The prefix and 32 characters of unpadded URL-safe base64 of 24 random bytes.
[[nodiscard]] std::string generate_service_api_key();

// One page of users by e-mail and the number of all users; unmappable rows are left out.
// Returns the list answer, or the database error.
[[nodiscard]] DbResult<quenvor_crm_shared::responses::UserListResponse> list_users(Sql& sql, std::int64_t limit,
                                                                                   std::int64_t offset);
// One page of the owner's service keys, newest first, and their number; unmappable rows are
// left out. Returns the list answer, or the database error.
[[nodiscard]] DbResult<quenvor_crm_shared::responses::ServiceApiKeyListResponse> list_service_keys(
    Sql& sql, std::int64_t owner_user_id, std::int64_t limit, std::int64_t offset);

// The id of the active user with this (lower-case) e-mail, or none.
[[nodiscard]] DbResult<std::optional<std::int64_t>> get_active_user_id_by_email(Sql& sql, std::string_view email);
// Whether giving the user `new_role` and `new_active` would leave no active admin.
[[nodiscard]] DbResult<bool> would_remove_last_active_admin(Sql& sql, std::string_view email, std::string_view new_role,
                                                            bool new_active);
// Creates a key for the owner. Returns the answer carrying the key, or the database error.
[[nodiscard]] DbResult<quenvor_crm_shared::responses::ServiceApiKeyCreateResponse> create_service_api_key_metadata(
    Sql& sql, std::int64_t owner_user_id, const quenvor_crm_shared::requests::ServiceApiKeyCreateRequest& request);

}  // namespace quenvor_crm_gateway::store
