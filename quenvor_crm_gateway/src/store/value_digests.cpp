#include "quenvor_crm_gateway/store/value_digests.hpp"

#include <algorithm>
#include <vector>

#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"

namespace quenvor_crm_gateway::store {

namespace {

namespace log = quenvor_base::log;

constexpr std::string_view kLogTarget = "quenvor_crm_gateway::db::migrations";

constexpr const DigestedColumn* kColumns[] = {&kCustomerEmail, &kDeviceSerial};

// Identifiers of a column's statements, all from the constant descriptors.
struct Names {
  explicit Names(const DigestedColumn& c)
      : table(c.table), value(c.value), digest(c.digest), made_for(c.made_for), waiting(c.waiting), within(c.within) {}
  std::string table, value, digest, made_for, waiting, within;

  // "a.site_id = b.site_id AND " for a value unique within another column, else nothing.
  std::string same_scope(std::string_view a, std::string_view b) const {
    if (within.empty()) return "";
    return std::string(a) + "." + within + " = " + std::string(b) + "." + within + " AND ";
  }
  // Whether an active row of `scope`'s scope holds `held` (an expression); through the unique index.
  std::string held_by_active(std::string_view scope, std::string_view held) const {
    return "EXISTS (SELECT 1 FROM " + table + " h WHERE " + same_scope("h", scope) + "h." + digest + " = " +
           std::string(held) + " AND h.archived_at IS NULL)";
  }
  // The text the row's digests were made for is the one it holds.
  std::string fresh(std::string_view row) const {
    const std::string p = row.empty() ? "" : std::string(row) + ".";
    return p + made_for + " IS substr(" + p + value + ", 1, 16)";
  }
};

// The oldest active waiting row (with digests made for its text) of the value the row OLD held
// takes it over, unless an active row holds it still.
std::string hand_on(const DigestedColumn& c) {
  const Names n(c);
  return "UPDATE " + n.table + " SET " + n.digest + " = " + n.waiting + ", " + n.waiting +
         " = NULL WHERE id = (SELECT MIN(w.id) FROM " + n.table + " w WHERE " + n.same_scope("w", "OLD") + "w." +
         n.waiting + " = OLD." + n.digest + " AND w.archived_at IS NULL AND " + n.fresh("w") + ") AND NOT " +
         n.held_by_active("OLD", "OLD." + n.digest) + ";";
}

std::string column_schema(const DigestedColumn& c) {
  const Names n(c);
  const std::string prefix = n.table + "_" + n.digest;
  const std::string keys = n.within.empty() ? n.waiting : n.within + ", " + n.waiting;
  const std::string held = "OLD." + n.digest + " IS NOT NULL AND OLD.archived_at IS NULL";
  // The earlier index of the rows due (those without a digest), which nothing reads now.
  std::string out = "DROP INDEX IF EXISTS " + prefix + "_due_idx;\n";
  out +=
      "CREATE INDEX IF NOT EXISTS " + prefix + "_stale_idx ON " + n.table + "(id) WHERE " + std::string(c.due) + ";\n";
  out += "CREATE INDEX IF NOT EXISTS " + prefix + "_waiting_idx ON " + n.table + "(" + keys + ") WHERE " + n.waiting +
         " IS NOT NULL;\n";
  out += "CREATE TRIGGER IF NOT EXISTS " + prefix + "_hand_on AFTER UPDATE OF " + n.digest + ", archived_at ON " +
         n.table + " WHEN " + held + " AND (NEW.archived_at IS NOT NULL OR NEW." + n.digest + " IS NOT OLD." +
         n.digest + ") BEGIN " + hand_on(c) + " END;\n";
  out += "CREATE TRIGGER IF NOT EXISTS " + prefix + "_hand_on_delete AFTER DELETE ON " + n.table + " WHEN " + held +
         " BEGIN " + hand_on(c) + " END;\n";
  return out;
}

// What a start reads of both columns, by (state, column, id): the active waiting rows whose
// value no active row holds (state 2) or one does (1), then the rows due (0); with the stored
// text, digest and waiting digest of the rows due. Each part through its own partial index.
enum State : std::int64_t { kDue = 0, kWaitingHeld = 1, kWaitingFree = 2 };

std::string start_rows() {
  std::string out;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    const Names n(*kColumns[i]);
    const std::string kind = std::to_string(i);
    if (!out.empty()) out += " UNION ALL ";
    out += "SELECT " + kind + ", id, NULL, NULL, NULL, 2 - " + n.held_by_active(n.table, n.table + "." + n.waiting) +
           " FROM " + n.table + " WHERE " + n.waiting + " IS NOT NULL AND archived_at IS NULL AND " + n.fresh("") +
           " UNION ALL SELECT " + kind + ", id, " + n.value + ", " + n.digest + ", " + n.waiting + ", 0 FROM " +
           n.table + " WHERE " + std::string(kColumns[i]->due);
  }
  return out + " ORDER BY 6 DESC, 1, 2";
}

struct StartRow {
  std::size_t kind = 0;
  std::int64_t id = 0;
  std::int64_t state = kDue;
  std::optional<std::string> stored, digest, waiting;
};

DbResult<std::vector<StartRow>> read_start_rows(Sql& sql) {
  auto rows = sql.query(start_rows());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<StartRow> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto kind = r.integer(0);
    auto id = r.integer(1);
    auto stored = r.opt_text(2);
    auto state = r.integer(5);
    for (const DbError* e : {kind ? nullptr : &kind.error(), id ? nullptr : &id.error(),
                             stored ? nullptr : &stored.error(), state ? nullptr : &state.error()}) {
      if (e != nullptr) return std::unexpected(*e);
    }
    out.push_back(
        {*kind == 0 ? std::size_t{0} : std::size_t{1}, *id, *state, std::move(*stored), r.try_text(3), r.try_text(4)});
  }
  return out;
}

// The plain value of a row due (itself none when the row has no value), or none when its text
// does not open with this key.
std::optional<std::optional<std::string>> opened(const FieldCipher& cipher, const StartRow& r) {
  if (!r.stored) return std::optional<std::string>{};
  auto plain = cipher.open(*r.stored);
  if (!plain) return std::nullopt;
  return plain;
}

// Whether the start has anything to write for the row: a waiting row takes a free value, a row
// due gets the digests of its text; a text that does not open keeps none (it has none already).
bool needs_write(const FieldCipher& cipher, const StartRow& r) {
  if (r.state == kWaitingFree) return true;
  if (r.state != kDue) return false;
  return opened(cipher, r) || r.digest || r.waiting;
}

struct Outcome {
  std::size_t redigested[std::size(kColumns)] = {};  // digests made for another text, replaced
};

DbResult<void> write(Sql& sql, const FieldCipher& cipher, const std::vector<StartRow>& rows, Outcome& outcome) {
  std::vector<std::int64_t> verified[std::size(kColumns)];
  for (const StartRow& r : rows) {
    if (r.state == kWaitingHeld) continue;
    const DigestedColumn& c = *kColumns[r.kind];
    const Names n(c);
    const std::string where = " WHERE id = ?2";
    DbResult<std::int64_t> done = 0;
    if (r.state == kWaitingFree) {
      // Two waiting rows of one free value: the first takes it, the index ignores the second.
      done = sql.execute("UPDATE OR IGNORE " + n.table + " SET " + n.digest + " = " + n.waiting + ", " + n.waiting +
                             " = NULL WHERE id = ?1",
                         args(r.id));
    } else {
      // A row due: as needs_write, with its text opened once.
      const auto plain = opened(cipher, r);
      if (!plain && !r.digest && !r.waiting) continue;
      const auto digest = plain ? value_digest(cipher, c, *plain) : std::nullopt;
      if (digest && digest == r.digest && !r.waiting) {
        verified[r.kind].push_back(r.id);
        continue;
      }
      if (r.digest) ++outcome.redigested[r.kind];
      if (!digest) {
        // No value, or one this key cannot open (which stays due): the row holds nothing.
        done = sql.execute("UPDATE " + n.table + " SET " + n.digest + " = NULL, " + n.waiting + " = NULL" +
                               (plain ? ", " + n.made_for + " = NULL" : std::string()) + " WHERE id = ?1",
                           args(r.id));
      } else {
        const std::string made = n.made_for + " = substr(" + n.value + ", 1, 16)";
        done = sql.execute(
            "UPDATE OR IGNORE " + n.table + " SET " + n.digest + " = ?1, " + n.waiting + " = NULL, " + made + where,
            args(*digest, r.id));
        // Held by an older active row: this one waits for it.
        if (done && *done == 0) {
          done =
              sql.execute("UPDATE " + n.table + " SET " + n.digest + " = NULL, " + n.waiting + " = ?1, " + made + where,
                          args(*digest, r.id));
        }
      }
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // Digests already right, of an older build of ours: only the text they are for is new.
  for (std::size_t k = 0; k < std::size(kColumns); ++k) {
    const Names n(*kColumns[k]);
    for (std::size_t from = 0; from < verified[k].size(); from += 500) {
      std::string ids;
      for (std::size_t i = from; i < std::min(verified[k].size(), from + 500); ++i) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(verified[k][i]);
      }
      const DbResult<std::int64_t> done = sql.execute("UPDATE " + n.table + " SET " + n.made_for + " = substr(" +
                                                      n.value + ", 1, 16) WHERE id IN (" + ids + ")");
      if (!done) return std::unexpected(done.error());
    }
  }
  return {};
}

// Says what the start changed and which rows are still outside the unique index, and why.
void report(const FieldCipher& cipher, const std::vector<StartRow>& rows, const Outcome& outcome) {
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    const DigestedColumn& c = *kColumns[i];
    const Names n(c);
    std::size_t foreign = 0, waiting = 0;
    for (const StartRow& r : rows) {
      if (r.kind != i) continue;
      if (r.state != kDue) {
        ++waiting;
      } else if (!opened(cipher, r)) {
        ++foreign;
      }
    }
    const std::string column = n.table + "." + n.value;
    if (outcome.redigested[i] > 0) {
      log::info(kLogTarget,
                "stored values changed without their digest (by a build that keeps none) were digested again",
                {log::field("column", column), log::field("rows", outcome.redigested[i])});
    }
    if (foreign > 0) {
      log::warn(kLogTarget,
                "stored values do not decrypt with the current field key; they are not checked for uniqueness until a "
                "start with their key",
                {log::field("column", column), log::field("undecryptable", foreign),
                 log::field("listed_by", "SELECT id FROM " + n.table + " WHERE " + std::string(c.due))});
    }
    if (waiting > 0) {
      log::warn(kLogTarget,
                "active rows share a value that must be unique; the oldest holds it and the others wait: no other row "
                "can take the value, a write that keeps it on a waiting row is refused, and the oldest waiting row "
                "takes it over when the holder is archived, deleted or given another value",
                {log::field("column", column), log::field("rows", waiting),
                 log::field("listed_by", "SELECT id FROM " + n.table + " WHERE " + n.waiting +
                                             " IS NOT NULL AND archived_at IS NULL")});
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

std::string value_digest_schema() {
  std::string out;
  for (const DigestedColumn* c : kColumns) out += column_schema(*c);
  return out;
}

DbResult<void> fill_value_digests(Sql& sql, const FieldCipher& cipher) {
  // A current fleet has nothing to write: one read, and no transaction.
  auto rows = read_start_rows(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Outcome outcome;
  if (std::ranges::any_of(*rows, [&](const StartRow& r) { return needs_write(cipher, r); })) {
    if (auto r = sql.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    auto written = write(sql, cipher, *rows, outcome);
    if (written) {
      if (auto r = sql.execute("COMMIT"); !r) written = std::unexpected(r.error());
    }
    if (!written) {
      (void)sql.execute("ROLLBACK");
      return written;
    }
    rows = read_start_rows(sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
  }
  report(cipher, *rows, outcome);
  return {};
}

}  // namespace quenvor_crm_gateway::store
