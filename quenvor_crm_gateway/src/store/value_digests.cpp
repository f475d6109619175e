#include "quenvor_crm_gateway/store/value_digests.hpp"

#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

constexpr std::string_view kLogTarget = "quenvor_crm_gateway::db::migrations";

constexpr const DigestedColumn* kColumns[] = {&kCustomerEmail, &kDeviceSerial};

// The rows of every digested column still without a digest, as (column, id, stored value), by
// column and id; one read, through the indexes of the due rows.
std::string due_rows() {
  std::string out;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    const DigestedColumn& c = *kColumns[i];
    if (!out.empty()) out += " UNION ALL ";
    out += "SELECT " + std::to_string(i) + ", id, " + std::string(c.value) + " FROM " + std::string(c.table) +
           " WHERE " + std::string(c.due);
  }
  return out + " ORDER BY 1, 2";
}

// Digests the due rows in id order, so that of two active rows with one value the older keeps
// it: the younger one's update is ignored by the unique index.
DbResult<void> fill(Sql& sql, const FieldCipher& cipher, const Rows& due) {
  for (const Row& r : due) {
    auto kind = r.integer(0);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto id = r.integer(1);
    if (!id) return std::unexpected(std::move(id.error()));
    auto stored = r.text(2);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const DigestedColumn& c = *kColumns[*kind == 0 ? 0 : 1];
    auto plain = cipher.open(*stored);
    if (!plain) continue;
    auto done = sql.execute("UPDATE OR IGNORE " + std::string(c.table) + " SET " + std::string(c.digest) +
                                " = ?1 WHERE id = ?2 AND " + std::string(c.digest) + " IS NULL",
                            args(*value_digest(cipher, c, plain), *id));
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

// Says which rows are still without a digest, and why.
void report(const FieldCipher& cipher, const Rows& left) {
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    std::size_t foreign = 0, shared = 0;
    std::string ids;
    for (const Row& r : left) {
      if (r.try_integer(0) != static_cast<std::int64_t>(i)) continue;
      auto stored = r.try_text(2);
      if (!stored || !cipher.open(*stored)) {
        ++foreign;
      } else if (++shared <= 20) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(r.try_integer(1).value_or(0));
      }
    }
    const std::string column = std::string(kColumns[i]->table) + "." + std::string(kColumns[i]->value);
    if (foreign > 0) {
      quenvor_base::log::warn(
          kLogTarget,
          "stored values do not decrypt with the current field key; they are not checked for uniqueness until a "
          "start with their key",
          {quenvor_base::log::field("column", column), quenvor_base::log::field("undecryptable", foreign)});
    }
    if (shared > 0) {
      if (shared > 20) ids += ",...";
      quenvor_base::log::warn(kLogTarget,
                              "active rows share a value that must be unique; the oldest keeps it, these are not "
                              "checked until their value changes or the oldest is archived",
                              {quenvor_base::log::field("column", column), quenvor_base::log::field("rows", shared),
                               quenvor_base::log::field("ids", ids)});
    }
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
  // A current fleet has nothing due: one read, and no transaction.
  auto due = sql.query(due_rows());
  if (!due) return std::unexpected(std::move(due.error()));
  if (due->empty()) return {};
  if (auto r = sql.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto filled = fill(sql, cipher, *due);
  if (filled) {
    if (auto r = sql.execute("COMMIT"); !r) filled = std::unexpected(r.error());
  }
  if (!filled) {
    (void)sql.execute("ROLLBACK");
    return filled;
  }
  auto left = sql.query(due_rows());
  if (!left) return std::unexpected(std::move(left.error()));
  report(cipher, *left);
  return {};
}

}  // namespace quenvor_crm_gateway::store
