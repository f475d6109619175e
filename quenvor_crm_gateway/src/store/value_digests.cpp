#include "quenvor_crm_gateway/store/value_digests.hpp"

#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

constexpr std::string_view kLogTarget = "quenvor_crm_gateway::db::migrations";

std::string due_rows(const DigestedColumn& c) {
  return "SELECT id, " + std::string(c.value) + " FROM " + std::string(c.table) + " WHERE " + std::string(c.due) +
         " ORDER BY id";
}

// Digests the due rows of `c` in id order, so that of two active rows with one value the older
// keeps it: the younger one's update is ignored by the unique index.
DbResult<void> fill(Sql& sql, const FieldCipher& cipher, const DigestedColumn& c, const Rows& due) {
  const std::string update = "UPDATE OR IGNORE " + std::string(c.table) + " SET " + std::string(c.digest) +
                             " = ?1 WHERE id = ?2 AND " + std::string(c.digest) + " IS NULL";
  for (const Row& r : due) {
    auto id = r.integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto stored = r.text(1);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto plain = cipher.open(*stored);
    if (!plain) continue;
    auto done = sql.execute(update, args(*value_digest(cipher, c, plain), *id));
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Says which rows are still without a digest, and why.
void report(const FieldCipher& cipher, const DigestedColumn& c, const Rows& left) {
  std::size_t foreign = 0;
  std::string shared;
  std::size_t listed = 0;
  for (const Row& r : left) {
    auto stored = r.try_text(1);
    if (!stored || !cipher.open(*stored)) {
      ++foreign;
    } else if (++listed <= 20) {
      if (!shared.empty()) shared += ',';
      shared += std::to_string(r.try_integer(0).value_or(0));
    }
  }
  const std::string column = std::string(c.table) + "." + std::string(c.value);
  if (foreign > 0) {
    quenvor_base::log::warn(
        kLogTarget,
        "stored values do not decrypt with the current field key; they are not checked for "
        "uniqueness until a start with their key",
        {quenvor_base::log::field("column", column), quenvor_base::log::field("undecryptable", foreign)});
  }
  if (listed > 0) {
    if (listed > 20) shared += ",...";
    quenvor_base::log::warn(kLogTarget,
                            "active rows share a value that must be unique; the oldest keeps it, these are not "
                            "checked until their value changes or the oldest is archived",
                            {quenvor_base::log::field("column", column), quenvor_base::log::field("rows", listed),
                             quenvor_base::log::field("ids", shared)});
  }
}

}  // namespace

std::optional<std::string> value_digest(const FieldCipher& cipher, const DigestedColumn& column,
                                        const std::optional<std::string>& plain) {
  if (!plain) return std::nullopt;
  return cipher.keyed_digest(column.purpose, quenvor_base::text::ascii_lower(*plain));
}

std::optional<GatewayError> digest_refusal(std::string_view db_text) {
  if (db_text.find("UNIQUE") == std::string_view::npos) return std::nullopt;
  for (const DigestedColumn* c : {&kCustomerEmail, &kDeviceSerial}) {
    const std::string names = std::string(c->table) + "." + std::string(c->digest);
    if (db_text.find(names) != std::string_view::npos) {
      return GatewayError::constraint_violation("UNIQUE constraint failed: index '" + std::string(c->refusal) + "'");
    }
  }
  return std::nullopt;
}

DbResult<void> fill_value_digests(Sql& sql, const FieldCipher& cipher) {
  for (const DigestedColumn* c : {&kCustomerEmail, &kDeviceSerial}) {
    // A current fleet has nothing due: one read through the index of the due rows.
    auto due = sql.query(due_rows(*c));
    if (!due) return std::unexpected(std::move(due.error()));
    if (due->empty()) continue;
    if (auto r = sql.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    auto filled = fill(sql, cipher, *c, *due);
    if (filled) {
      if (auto r = sql.execute("COMMIT"); !r) filled = std::unexpected(r.error());
    }
    if (!filled) {
      (void)sql.execute("ROLLBACK");
      return filled;
    }
    auto left = sql.query(due_rows(*c));
    if (!left) return std::unexpected(std::move(left.error()));
    report(cipher, *c, *left);
  }
  return {};
}

}  // namespace quenvor_crm_gateway::store
