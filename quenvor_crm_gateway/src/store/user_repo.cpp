/*
 * Reads and writes user and service key rows through Sql and hands database errors back as
 * DbResult values. The row mappers read columns by position, so they depend on the order of the
 * column lists their queries select. Both list functions run one page query and pass its rows to
 * list_answer, which maps them and settles the total. Creating a key stores its hash, and the
 * plain key leaves in the response to that call.
 */
#include "quenvor_crm_gateway/store/user_repo.hpp"

#include "quenvor_base/base64.hpp"
#include "quenvor_base/digest.hpp"
#include "quenvor_base/random.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

using quenvor_crm_shared::models::User;
using quenvor_crm_shared::responses::ServiceApiKeyCreateResponse;
using quenvor_crm_shared::responses::ServiceApiKeyMetadata;

std::optional<User> user_from_row(const Row& row) {
  auto id = row.integer(0);
  auto email = row.text(1);
  auto display = row.opt_text(2);
  auto role = row.text(3);
  auto active = row.integer(4);
  auto tenant = row.opt_integer(5);
  auto created = row.opt_text(6);
  auto updated = row.opt_text(7);
  auto login = row.opt_text(8);
  // The opt_ reads have two layers: the outer one fails when the column cannot be read, the inner
  // one is empty for NULL. A user without a display name therefore passes here, while one
  // unreadable column drops the whole row.
  if (!id || !email || !display || !role || !active || !tenant || !created || !updated || !login) return std::nullopt;
  User u;
  u.id = *id;
  u.email = *email;
  u.display_name = *display;
  u.role = *role;
  u.active = *active != 0;
  u.tenant_customer_id = *tenant;
  // created_at is a plain string in the model, so NULL becomes empty text; updated_at and
  // last_login_at keep their absence.
  u.created_at = created->value_or("");
  u.updated_at = *updated;
  u.last_login_at = *login;
  return u;
}

std::optional<ServiceApiKeyMetadata> service_key_metadata_from_row(const Row& row) {
  auto id = row.integer(0);
  auto name = row.opt_text(1);
  auto prefix = row.text(2);
  auto active = row.integer(3);
  auto created = row.opt_text(4);
  auto used = row.opt_text(5);
  auto revoked = row.opt_text(6);
  auto expires = row.opt_text(7);
  if (!id || !name || !prefix || !active || !created || !used || !revoked || !expires) return std::nullopt;
  ServiceApiKeyMetadata m;
  m.id = *id;
  m.name = *name;
  m.prefix = *prefix;
  m.active = *active != 0;
  m.created_at = created->value_or("");
  m.last_used_at = *used;
  m.revoked_at = *revoked;
  m.expires_at = *expires;
  return m;
}

// Index 3 fits the five-column read-back in create_service_api_key_metadata. In the list query
// index 3 is the active flag and created_at sits at 4, so this must not be used on list rows.
std::string service_key_created_at(const Row& row) { return row.try_text(3).value_or(""); }

std::string generate_service_api_key() {
  // 24 bytes is a multiple of three, so the encoded part is 32 characters and needs no padding.
  return std::string(kServiceKeyPrefix) + quenvor_base::base64::encode_url(quenvor_base::random::random_bytes(24));
}

namespace {

// A list answer of `rows` (a page whose last column holds the total) mapped by `from_row`.
template <class Item, class FromRow>
DbResult<quenvor_crm_shared::responses::ListResponse<Item>> list_answer(
    const DbResult<Rows>& rows, std::int64_t limit, std::int64_t offset, FromRow from_row,
    const std::function<DbResult<std::optional<Row>>()>& count) {
  if (!rows) return std::unexpected(rows.error());
  // A page without rows, such as one with an offset past the end, has no last column to read a
  // total from, which is why the count query goes along.
  auto total = page_total(*rows, offset, count);
  if (!total) return std::unexpected(std::move(total.error()));
  quenvor_crm_shared::responses::ListResponse<Item> out;
  for (const Row& row : *rows) {
    // A row the mapper rejects is skipped without an error, while the total still counts it: a
    // page of 10 with one unreadable row gives 9 items.
    if (auto item = from_row(row)) out.items.push_back(std::move(*item));
  }
  // The casts expect limit and offset to be non-negative; -1 would be reported as
  // 18446744073709551615.
  out.limit = static_cast<std::uint64_t>(limit);
  out.offset = static_cast<std::uint64_t>(offset);
  out.total = static_cast<std::uint64_t>(*total);
  return out;
}

}  // namespace

DbResult<quenvor_crm_shared::responses::UserListResponse> list_users(Sql& sql, std::int64_t limit,
                                                                     std::int64_t offset) {
  // The page and its total in one statement (one round trip to a remote server).
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM users";
  // The total is appended after kUserColumns, so the indexes user_from_row uses stay as they are.
  auto rows = sql.query("SELECT " + std::string(kUserColumns) + ", (" + std::string(kCount) +
                            ") FROM users ORDER BY email LIMIT ?1 OFFSET ?2",
                        args(limit, offset));
  return list_answer<User>(rows, limit, offset, user_from_row, [&] { return sql.query_row(kCount); });
}

DbResult<quenvor_crm_shared::responses::ServiceApiKeyListResponse> list_service_keys(Sql& sql,
                                                                                     std::int64_t owner_user_id,
                                                                                     std::int64_t limit,
                                                                                     std::int64_t offset) {
  // ?1 is the owner both here and in the page query that embeds this text, so one bound value
  // serves both places and the count can also run alone.
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM service_api_keys WHERE user_id = ?1";
  auto rows = sql.query("SELECT " + std::string(kServiceKeyColumns) + ", (" + std::string(kCount) +
                            ") FROM service_api_keys WHERE user_id = ?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3",
                        args(owner_user_id, limit, offset));
  return list_answer<ServiceApiKeyMetadata>(rows, limit, offset, service_key_metadata_from_row,
                                            [&] { return sql.query_row(kCount, args(owner_user_id)); });
}

DbResult<std::optional<std::int64_t>> get_active_user_id_by_email(Sql& sql, std::string_view email) {
  // Only the column is lowercased, so the caller has to pass the address in lower case; one with a
  // capital letter matches no row.
  auto row = sql.query_row("SELECT id FROM users WHERE LOWER(email) = ?1 AND active = 1", args(email));
  if (!row) return std::unexpected(std::move(row.error()));
  // No such active user is a successful empty answer, distinct from a failed query.
  if (!*row) return std::optional<std::int64_t>{};
  return (*row)->try_integer(0);
}

DbResult<bool> would_remove_last_active_admin(Sql& sql, std::string_view email, std::string_view new_role,
                                              bool new_active) {
  // A user who ends up as an active admin cannot lower the number of them, so no query is needed.
  if (new_role == "admin" && new_active) return false;
  auto is_admin =
      sql.query_row("SELECT 1 FROM users WHERE LOWER(email) = ?1 AND role = 'admin' AND active = 1", args(email));
  if (!is_admin) return std::unexpected(std::move(is_admin.error()));
  // Someone who is not an active admin now takes nothing away from the count.
  if (!*is_admin) return false;
  auto count = sql.query_row("SELECT COUNT(*) FROM users WHERE role = 'admin' AND active = 1");
  if (!count) return std::unexpected(std::move(count.error()));
  const std::int64_t n = *count ? (*count)->try_integer(0).value_or(0) : 0;
  // The count includes the user being changed: 1 means nobody would be left and gives true, 2
  // leaves one other and gives false. A missing count reads as 0 and also gives true.
  return n < 2;
}

DbResult<ServiceApiKeyCreateResponse> create_service_api_key_metadata(
    Sql& sql, std::int64_t owner_user_id, const quenvor_crm_shared::requests::ServiceApiKeyCreateRequest& request) {
  const std::string key = generate_service_api_key();
  // The hash covers the whole key with its prefix, so a later lookup must hash the full text as
  // well.
  const std::string hash = quenvor_base::digest::sha256_hex(key);
  std::optional<std::string> name;
  // A name of blanks alone is stored as NULL; any other name keeps its surrounding spaces, since
  // trimming serves just the test.
  if (request.name && !trim_text(*request.name).empty()) name = request.name;
  auto inserted = sql.execute(
      "INSERT INTO service_api_keys (user_id, name, prefix, key_hash, active, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
      args(owner_user_id, name, kServiceKeyPrefix, hash, request.expires_at));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The insert sets neither id nor created_at, so the row is read back by the hash of the key just
  // made.
  auto row = sql.query_row("SELECT id, name, prefix, created_at, expires_at FROM service_api_keys WHERE key_hash = ?1",
                           args(hash));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(make_error("Query returned no rows"));
  auto id = (*row)->integer(0);
  auto stored_name = (*row)->opt_text(1);
  auto prefix = (*row)->text(2);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!stored_name) return std::unexpected(std::move(stored_name.error()));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  ServiceApiKeyCreateResponse out;
  // The row holds the hash and the prefix, from which the key cannot be rebuilt, so it has to be
  // returned here.
  out.key = key;
  out.key_id = *id;
  out.name = *stored_name;
  out.prefix = *prefix;
  out.created_at = service_key_created_at(**row);
  out.expires_at = (*row)->try_text(4);
  return out;
}

}  // namespace quenvor_crm_gateway::store
