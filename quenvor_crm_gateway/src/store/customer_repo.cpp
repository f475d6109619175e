/*
 * Stores customers with name, e-mail, company and notes encrypted, and the phone number in plain
 * text so that SQL can search it. Rows are decrypted in one mapper shared by the list and the
 * single lookup. Update and delete first take a JSON snapshot through that lookup and return it as
 * the state before the change. An e-mail is written together with a digest of it, because the
 * cipher text itself is not what the unique index compares.
 */
#include "quenvor_crm_gateway/store/customer_repo.hpp"

#include "quenvor_crm_gateway/store/value_digests.hpp"
#include "text_util.hpp"

namespace quenvor_crm_gateway::store {

namespace json = quenvor_base::json;
using quenvor_crm_shared::models::Customer;

namespace {

// customer_from_row reads these by position, 0 to 9. The list query appends its total behind them
// as column 10, so a new column moves the total as well.
constexpr std::string_view kCustomerColumns =
    "id, name, email, phone, company, notes, status, created_at, updated_at, archived_at";

// The texts go straight into SQL, so they must stay constants. Active is judged by archived_at and
// archived by status; the writes below set the two together to keep them in step.
std::string_view status_condition(CustomerStatusFilter f) {
  switch (f) {
    case CustomerStatusFilter::kActive: return "archived_at IS NULL";
    case CustomerStatusFilter::kArchived: return "status = 'archived'";
    case CustomerStatusFilter::kAny: return "1 = 1";
  }
  return "1 = 1";
}

// An absent value stays NULL in the table instead of becoming the cipher text of an empty string.
std::optional<std::string> encrypt_opt(const FieldCipher& c, const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return c.encrypt(*v);
}

json::Value opt_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Built from a decrypted Customer, so the values are readable text. An absent field is kept as a
// null under its key, which gives every snapshot the same keys.
json::Value snapshot_of(const Customer& c) {
  json::Object o;
  o["id"] = c.id;
  o["name"] = c.name;
  o["status"] = c.status;
  o["created_at"] = c.created_at;
  o["updated_at"] = c.updated_at;
  o["email"] = opt_json(c.email);
  o["phone"] = opt_json(c.phone);
  o["company"] = opt_json(c.company);
  o["notes"] = opt_json(c.notes);
  o["archived_at"] = opt_json(c.archived_at);
  return o;
}

}  // namespace

// Gives nothing when a column cannot be read; the callers decide what that means.
std::optional<Customer> customer_from_row(const Row& row, const FieldCipher& cipher) {
  auto id = row.integer(0);
  auto name = row.text(1);
  auto email = row.opt_text(2);
  auto phone = row.opt_text(3);
  auto company = row.opt_text(4);
  auto notes = row.opt_text(5);
  auto status = row.opt_text(6);
  auto created = row.opt_text(7);
  auto updated = row.opt_text(8);
  auto archived = row.opt_text(9);
  // These test whether the read worked, not whether the column is NULL: a NULL e-mail passes here
  // and ends as an absent e-mail.
  if (!id || !name || !email || !phone || !company || !notes || !status || !created || !updated || !archived) {
    return std::nullopt;
  }
  auto decrypt = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return cipher.decrypt_or_fallback(*v);
  };
  Customer c;
  c.id = *id;
  c.name = cipher.decrypt_or_fallback(*name);
  c.email = decrypt(*email);
  c.phone = *phone;
  c.company = decrypt(*company);
  c.notes = decrypt(*notes);
  c.status = status->value_or("active");
  c.created_at = created->value_or("");
  // A row without an update time shows its creation time, which may itself be empty.
  c.updated_at = updated->value_or(c.created_at);
  c.archived_at = *archived;
  return c;
}

// A missing row or an unreadable count gives 0; only a failed query is an error.
DbResult<std::int64_t> count_by_id(Sql& sql, std::string_view count_sql, std::int64_t id) {
  auto row = sql.query_row(count_sql, args(id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0;
  return (*row)->try_integer(0).value_or(0);
}

GwResult<quenvor_crm_shared::responses::CustomerListResponse> list_customers(Sql& sql, const FieldCipher& cipher,
                                                                             const CustomerListFilter& filter) {
  const std::optional<std::string> pattern = like_pattern(filter.search);
  const std::string where = " WHERE " + std::string(status_condition(filter.status)) + " AND " +
                            when_set(pattern.has_value(), "phone LIKE ?1", "?1");
  // The total from indexes alone: a search reads the index that holds the phone numbers (named,
  // or the database would rather look rows up through the status index); without one, no scan
  // of the matching entries is needed: the active customers are all rows but the archived ones
  // (few), whose index holds only them.
  std::string count;
  // The status condition and ?1 both come with the shared WHERE text, so this count must be given
  // the pattern when it runs alone.
  if (pattern) {
    count = "SELECT COUNT(*) FROM customers INDEXED BY customers_list_idx" + where;
  } else if (filter.status == CustomerStatusFilter::kActive) {
    // With 100 rows of which 7 have an archived_at, the total is 100 - 7 = 93.
    count = "SELECT (SELECT COUNT(*) FROM customers) - (SELECT COUNT(*) FROM customers WHERE archived_at IS NOT NULL)";
  } else if (filter.status == CustomerStatusFilter::kArchived) {
    count = "SELECT COUNT(*) FROM customers WHERE " + std::string(status_condition(filter.status));
  } else {
    count = "SELECT COUNT(*) FROM customers";
  }
  // The page and its total in one statement (one round trip to a remote server); the page reads
  // its own rows in id order. Only a page past the end, which has no row to carry the total,
  // counts on its own.
  auto rows = sql.query("SELECT " + std::string(kCustomerColumns) + ", (" + count + ") FROM customers" + where +
                            " ORDER BY id ASC LIMIT ?2 OFFSET ?3",
                        args(pattern, filter.limit, filter.offset));
  if (!rows) return std::unexpected(GatewayError::database(std::move(rows.error())));
  // Without a search none of the count texts holds a placeholder, hence the empty arguments.
  auto total = page_total(*rows, filter.offset, [&] { return sql.query_row(count, pattern ? args(pattern) : Args{}); });
  if (!total) return std::unexpected(GatewayError::database(std::move(total.error())));
  quenvor_crm_shared::responses::CustomerListResponse out;
  out.total = static_cast<std::uint64_t>(*total);
  out.limit = static_cast<std::uint64_t>(filter.limit);
  out.offset = static_cast<std::uint64_t>(filter.offset);
  // A row that cannot be read is left out but still counted, so a page can hold fewer items than
  // the limit and the total suggest.
  for (const Row& r : *rows) {
    if (auto c = customer_from_row(r, cipher)) out.items.push_back(std::move(*c));
  }
  return out;
}

GwResult<std::int64_t> create_customer(Sql& sql, const FieldCipher& cipher,
                                       const quenvor_crm_shared::requests::CreateCustomerRequest& req) {
  // The e-mail's digest beside its cipher text (and the text it is for): the unique index on it
  // refuses a second active customer with the address, without reading any stored one.
  auto row = sql.query_row(
      "INSERT INTO customers (name, email, phone, company, notes, email_digest, email_digest_for, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, substr(?2, 1, 16), " +
          std::string(kNow) + ") RETURNING id",
      args(cipher.encrypt(req.name), encrypt_opt(cipher, req.email), req.phone, encrypt_opt(cipher, req.company),
           encrypt_opt(cipher, req.notes), value_digest(cipher, kCustomerEmail, req.email)));
  if (!row) return std::unexpected(db_mutation_error(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::database(make_error("insert returned no id")));
  auto id = (*row)->integer(0);
  if (!id) return std::unexpected(GatewayError::database(std::move(id.error())));
  return *id;
}

GwResult<Customer> get_customer(Sql& sql, const FieldCipher& cipher, std::int64_t id) {
  auto row = sql.query_row("SELECT " + std::string(kCustomerColumns) + " FROM customers WHERE id = ?1", args(id));
  if (!row) return std::unexpected(GatewayError::database(std::move(row.error())));
  if (!*row) return std::unexpected(GatewayError::not_found());
  auto c = customer_from_row(**row, cipher);
  // An unreadable row is answered like a missing one.
  if (!c) return std::unexpected(GatewayError::not_found());
  return std::move(*c);
}

// Every failure becomes an empty result, a database error included, so an empty snapshot does not
// prove that the customer is missing.
std::optional<json::Value> get_customer_snapshot(Sql& sql, const FieldCipher& cipher, std::int64_t id) {
  auto c = get_customer(sql, cipher, id);
  if (!c) return std::nullopt;
  return snapshot_of(*c);
}

GwResult<std::optional<json::Value>> update_customer(Sql& sql, const FieldCipher& cipher, std::int64_t id,
                                                     const quenvor_crm_shared::requests::UpdateCustomerRequest& req) {
  // Must come before the UPDATE, or it would show the new values. An empty snapshot does not stop
  // the update; the number of changed rows decides whether the customer exists.
  auto snapshot = get_customer_snapshot(sql, cipher, id);
  // The status words change the state in the same statement, so that the unique index judges the
  // row as it ends up: archived, its address is nobody's; taken back, it must be free.
  const DbResult<std::int64_t> changed = sql.execute(
      "UPDATE customers SET name = ?1, email = ?2, phone = ?3, company = ?4, notes = ?5, email_digest = ?6, "
      "email_digest_for = substr(?2, 1, 16), email_digest_waiting = NULL, updated_at = " +
          std::string(kNow) +
          ", status = CASE ?7 WHEN 'archived' THEN 'archived' WHEN 'active' THEN 'active' ELSE status END, "
          "archived_at = CASE ?7 WHEN 'archived' THEN COALESCE(archived_at, " +
          std::string(kNow) + ") WHEN 'active' THEN NULL ELSE archived_at END WHERE id = ?8",
      args(cipher.encrypt(req.name), encrypt_opt(cipher, req.email), req.phone, encrypt_opt(cipher, req.company),
           encrypt_opt(cipher, req.notes), value_digest(cipher, kCustomerEmail, req.email), req.status, id));
  if (!changed) return std::unexpected(db_mutation_error(changed.error()));
  // No row had this id.
  if (*changed == 0) return std::unexpected(GatewayError::not_found());
  return snapshot;
}

// A soft delete archives the row and a hard one removes it. The snapshot is taken first, since
// after a hard delete there is nothing left to read.
GwResult<std::optional<json::Value>> delete_customer(Sql& sql, const FieldCipher& cipher, std::int64_t id, bool hard) {
  auto snapshot = get_customer_snapshot(sql, cipher, id);
  DbResult<std::int64_t> changed = 0;
  if (!hard) {
    // The archived_at condition protects the first archive time: a second soft delete changes 0
    // rows and is answered as not found.
    changed = sql.execute("UPDATE customers SET status = 'archived', archived_at = " + std::string(kNow) +
                              " WHERE id = ?1 AND archived_at IS NULL",
                          args(id));
  } else {
    // Only sites that are not archived block the removal: one active site gives a conflict, while
    // a customer with three archived ones goes on to the DELETE. The soft path does not look at
    // sites.
    auto active = count_by_id(sql, "SELECT COUNT(*) FROM sites WHERE customer_id = ?1 AND archived_at IS NULL", id);
    if (!active) return std::unexpected(GatewayError::database(std::move(active.error())));
    if (*active >= 1)
      return std::unexpected(GatewayError::conflict("Customer has active sites; archive or remove them first"));
    changed = sql.execute("DELETE FROM customers WHERE id = ?1", args(id));
  }
  // Shared by both paths, so a constraint that refuses the DELETE is reported through the same
  // mapping as a failed UPDATE.
  if (!changed) return std::unexpected(db_mutation_error(std::move(changed.error())));
  if (*changed == 0) return std::unexpected(GatewayError::not_found());
  return snapshot;
}

}  // namespace quenvor_crm_gateway::store
