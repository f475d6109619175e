// The list pages of customers, sites, devices, users and service keys: every filter the list
// routes take gives the rows and the total a plain reading of the rows would give, on every
// backend; each page is one statement whose plan reads only its page's rows, and whose total
// reads no table rows (an index holds all it needs).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/user_repo.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using store::Sql;

// What the fixture stores, as the test knows it.
struct CustomerRow {
  std::int64_t id;
  std::optional<std::string> phone;
  std::string status;
  bool archived_at;
};
struct MonitorRow {
  bool enabled;
  std::string status;
  bool archived;
};
struct SiteRow {
  std::int64_t id, customer_id;
  std::string name, lifecycle, kind;
  bool archived;
  std::vector<MonitorRow> monitors;
};
struct DeviceRow {
  std::int64_t id, site_id;
  std::string type, name, model, vendor;
  bool archived;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// The free-text filters here hold no wildcard but a lone "%", which matches any text.
bool matches(const std::optional<std::string>& text, const std::optional<std::string>& search) {
  if (!search) return true;
  if (!text) return false;
  return *search == "%" || lower(*text).find(*search) != std::string::npos;
}
std::optional<std::string> needle(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string t = search->substr(search->find_first_not_of(' ') == std::string::npos ? search->size()
                                                                                     : search->find_first_not_of(' '));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.empty()) return std::nullopt;
  return lower(t);
}

std::optional<std::string> liveness_of(const SiteRow& s) {
  for (const char* status : {"online", "stale", "offline", "unknown"}) {
    for (const MonitorRow& m : s.monitors) {
      if (m.enabled && !m.archived && m.status == status) return std::string(status);
    }
  }
  return std::nullopt;
}

std::string sql_text(const std::string& s) { return "'" + s + "'"; }

// A connection that notes every statement before passing it on.
class RecordingSql final : public store::Sql {
 public:
  explicit RecordingSql(store::Sql& inner) : inner_(inner) {}
  store::DbResult<store::Rows> query(std::string_view sql, const store::Args& a) override {
    seen.emplace_back(std::string(sql), a);
    return inner_.query(sql, a);
  }
  store::Changes execute(std::string_view sql, const store::Args& a) override {
    seen.emplace_back(std::string(sql), a);
    return inner_.execute(sql, a);
  }
  store::DbResult<void> execute_batch(std::string_view sql) override {
    seen.emplace_back(std::string(sql), store::Args{});
    return inner_.execute_batch(sql);
  }
  store::Backend backend() const override { return inner_.backend(); }

  std::vector<std::pair<std::string, store::Args>> seen;

 private:
  store::Sql& inner_;
};

// One list call: the ids of its page and its total.
struct Listed {
  std::vector<std::int64_t> ids;
  std::int64_t total = -1;
};
using Lister = std::function<Listed(Sql&)>;

class ListPagesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    fill();
  }

  void fill() {
    std::string batch;
    for (std::int64_t i = 1; i <= 60; ++i) {
      CustomerRow c{i, std::nullopt, "active", false};
      if (i % 4 != 0) c.phone = "+420 " + std::to_string(600000 + (i * 37) % 1000);
      if (i % 5 == 0) {
        c.status = "archived";
        c.archived_at = true;
      } else if (i % 7 == 0) {
        c.archived_at = true;  // archived by an older layout, status never set
      } else if (i % 11 == 0) {
        c.status = "archived";  // the status alone, no time
      }
      batch += "INSERT INTO customers (id, name, phone, status, archived_at) VALUES (" + std::to_string(i) + ", " +
               sql_text(cipher_.encrypt("Customer " + std::to_string(i))) + ", " +
               (c.phone ? sql_text(*c.phone) : "NULL") + ", " + sql_text(c.status) + ", " +
               (c.archived_at ? "'2026-01-01T00:00:00.000Z'" : "NULL") + ");\n";
      customers_.push_back(c);
    }
    const char* lifecycles[] = {"active", "planning", "maintenance", "retired"};
    const char* kinds[] = {"new", "legacy", "hybrid"};
    std::int64_t monitor = 0;
    for (std::int64_t i = 1; i <= 90; ++i) {
      SiteRow s{i,
                1 + i % 6,
                (i % 3 == 0 ? "Site " + std::to_string(i) + " Roof" : "site " + std::to_string(i)),
                lifecycles[i % 4],
                kinds[(i / 2) % 3],
                i % 9 == 0,
                {}};
      switch (i % 5) {
        case 1: s.monitors = {{true, "online", false}}; break;
        case 2: s.monitors = {{true, "stale", false}, {false, "online", false}}; break;
        case 3: s.monitors = {{false, "online", false}}; break;
        case 4: s.monitors = {{true, "offline", false}, {true, "online", true}}; break;
        default: break;
      }
      if (i % 13 == 0) s.monitors.push_back({true, "unknown", false});
      // A second offline monitor: beside the first (one site, listed once), an online or stale
      // one (a site that is not offline), or alone.
      if (i % 7 == 0) s.monitors.push_back({true, "offline", false});
      // Monitors that give no liveness: a disabled offline one, an enabled one marked disabled.
      if (i % 11 == 0) s.monitors.insert(s.monitors.end(), {{false, "offline", false}, {true, "disabled", false}});
      batch += "INSERT INTO sites (id, customer_id, name, lifecycle_status, install_kind, archived_at) VALUES (" +
               std::to_string(i) + ", " + std::to_string(s.customer_id) + ", " + sql_text(s.name) + ", " +
               sql_text(s.lifecycle) + ", " + sql_text(s.kind) + ", " +
               (s.archived ? "'2026-01-02T00:00:00.000Z'" : "NULL") + ");\n";
      for (const MonitorRow& m : s.monitors) {
        ++monitor;
        batch += "INSERT INTO monitors (site_id, api_key_hash, enabled, status, last_seen_at, archived_at) VALUES (" +
                 std::to_string(i) + ", 'key-" + std::to_string(monitor) + "', " + (m.enabled ? "1" : "0") + ", " +
                 sql_text(m.status) + ", '2026-03-01T00:00:" + std::to_string(10 + monitor % 50) + ".000Z', " +
                 (m.archived ? "'2026-01-03T00:00:00.000Z'" : "NULL") + ");\n";
      }
      sites_.push_back(s);
    }
    const char* types[] = {"inverter", "battery", "meter"};
    for (std::int64_t i = 1; i <= 120; ++i) {
      DeviceRow d{i,
                  1 + i % 30,
                  types[i % 3],
                  "Dev " + std::to_string(i),
                  "M" + std::to_string(i % 4),
                  i % 3 == 0 ? "ACME" : "Other",
                  i % 8 == 0};
      batch += "INSERT INTO devices (id, site_id, name, device_type, model, vendor, archived_at) VALUES (" +
               std::to_string(i) + ", " + std::to_string(d.site_id) + ", " + sql_text(d.name) + ", " +
               sql_text(d.type) + ", " + sql_text(d.model) + ", " + sql_text(d.vendor) + ", " +
               (d.archived ? "'x'" : "NULL") + ");\n";
      devices_.push_back(d);
    }
    // Users in an order other than their e-mails'; one of them owns a dozen keys.
    for (int i = 0; i < 30; ++i) {
      const int n = (i * 7) % 30;
      batch += "INSERT INTO users (email, role) VALUES ('user" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
               "@list.test', 'viewer');\n";
    }
    auto filled = run([&](Sql& s) { return s.execute_batch(batch); });
    ASSERT_TRUE(filled) << filled.error().to_string();
    owner_ = scalar("SELECT id FROM users WHERE email = 'user07@list.test'");
    for (int k = 0; k < 12; ++k) {
      exec("INSERT INTO service_api_keys (user_id, name, prefix, key_hash) VALUES (?1, 'k', 'p', ?2)",
           store::args(owner_, "hash-" + std::to_string(k)));
    }
  }

  // What a list's filter may read: anything (no filter, or a text search, which reads all the
  // text), the rows of one scope (a customer's, a site's) with a sort, or the index entries of
  // its own rows in page order.
  enum class Served { kScan, kScope, kIndex };

  // Every list call of the routes' filters, with the page and total a plain reading gives.
  struct Case {
    std::string name;
    Lister list;
    std::vector<std::int64_t> all;  // every match, in page order
    std::int64_t limit, offset;
    Served served = Served::kScan;
  };

  using Pages = std::vector<std::pair<std::int64_t, std::int64_t>>;  // limit, offset

  std::vector<Case> cases(const Pages& pages) {
    std::vector<Case> out;
    using store::CustomerStatusFilter;
    for (auto status : {CustomerStatusFilter::kActive, CustomerStatusFilter::kArchived, CustomerStatusFilter::kAny}) {
      for (std::optional<std::string> search :
           {std::optional<std::string>{}, std::optional<std::string>("  "), std::optional<std::string>(" 7"),
            std::optional<std::string>("%"), std::optional<std::string>("999999")}) {
        std::vector<std::int64_t> all;
        for (const CustomerRow& c : customers_) {
          const bool in = status == CustomerStatusFilter::kActive     ? !c.archived_at
                          : status == CustomerStatusFilter::kArchived ? c.status == "archived"
                                                                      : true;
          if (in && matches(c.phone, needle(search))) all.push_back(c.id);
        }
        for (auto [limit, offset] : pages) {
          out.push_back(
              {"customers status " + std::to_string(static_cast<int>(status)) + " search '" +
                   search.value_or("<none>") + "'",
               [this, status, search, limit = limit, offset = offset](Sql& s) {
                 auto r = store::list_customers(s, cipher_, {search, limit, offset, status});
                 Listed l;
                 EXPECT_TRUE(r);
                 if (!r) return l;
                 for (auto& c : r->items) l.ids.push_back(c.id);
                 l.total = static_cast<std::int64_t>(r->total);
                 return l;
               },
               all, limit, offset,
               status == CustomerStatusFilter::kArchived && !needle(search) ? Served::kIndex : Served::kScan});
        }
      }
    }
    using store::LivenessFilter;
    const std::pair<LivenessFilter, std::optional<std::string>> livenesses[] = {
        {LivenessFilter::kNone, std::nullopt}, {LivenessFilter::kOnline, "online"},
        {LivenessFilter::kStale, "stale"},     {LivenessFilter::kOffline, "offline"},
        {LivenessFilter::kUnknown, "unknown"}, {LivenessFilter::kUnmatched, "<unmatched>"}};
    for (std::optional<std::int64_t> customer : {std::optional<std::int64_t>{}, std::optional<std::int64_t>(2)}) {
      for (std::optional<std::string> lifecycle :
           {std::optional<std::string>{}, std::optional<std::string>("planning")}) {
        for (std::optional<std::string> kind : {std::optional<std::string>{}, std::optional<std::string>("legacy")}) {
          for (std::optional<std::string> q :
               {std::optional<std::string>{}, std::optional<std::string>(" ROOF "), std::optional<std::string>("%")}) {
            for (const auto& [liveness, wanted] : livenesses) {
              std::vector<std::int64_t> all;
              for (const SiteRow& s : sites_) {
                if (s.archived || (customer && s.customer_id != *customer) ||
                    (lifecycle && s.lifecycle != *lifecycle) || (kind && s.kind != *kind) ||
                    !matches(s.name, needle(q))) {
                  continue;
                }
                if (liveness != LivenessFilter::kNone && liveness_of(s) != wanted) continue;
                all.push_back(s.id);
              }
              store::SiteListQuery query;
              query.customer_id = customer;
              query.lifecycle_status = lifecycle;
              query.install_kind = kind;
              query.q = q;
              query.liveness = liveness;
              const bool indexed = lifecycle || kind || (liveness != LivenessFilter::kNone && wanted != "<unmatched>");
              const Served served = needle(q)  ? Served::kScan
                                    : customer ? Served::kScope
                                    : indexed  ? Served::kIndex
                                               : Served::kScan;
              for (auto [limit, offset] : pages) {
                out.push_back({"sites customer " + std::to_string(customer.value_or(0)) + " lifecycle " +
                                   lifecycle.value_or("-") + " kind " + kind.value_or("-") + " q '" +
                                   q.value_or("<none>") + "' liveness " + wanted.value_or("-"),
                               [this, query, limit = limit, offset = offset](Sql& s) {
                                 auto r = store::list_sites(s, cipher_, query, limit, offset);
                                 Listed l;
                                 EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
                                 if (!r) return l;
                                 for (auto& site : r->items) l.ids.push_back(site.id);
                                 l.total = r->total;
                                 return l;
                               },
                               all, limit, offset, served});
              }
            }
          }
        }
      }
    }
    for (std::optional<std::string> type : {std::optional<std::string>{}, std::optional<std::string>("battery")}) {
      for (std::optional<std::string> q :
           {std::optional<std::string>{}, std::optional<std::string>("acme"), std::optional<std::string>("m2")}) {
        for (std::optional<std::int64_t> site : {std::optional<std::int64_t>{}, std::optional<std::int64_t>(4)}) {
          for (std::optional<std::int64_t> tenant :
               {std::optional<std::int64_t>{}, std::optional<std::int64_t>(3), std::optional<std::int64_t>(5)}) {
            std::vector<std::int64_t> all;
            for (const DeviceRow& d : devices_) {
              const std::int64_t owner = sites_[static_cast<std::size_t>(d.site_id - 1)].customer_id;
              if (d.archived || (type && d.type != *type) || (site && d.site_id != *site) ||
                  (tenant && owner != *tenant)) {
                continue;
              }
              const auto n = needle(q);
              if (n && !(matches(d.name, n) || matches(d.model, n) || matches(d.vendor, n))) continue;
              all.push_back(d.id);
            }
            store::DeviceListQuery query;
            query.device_type = type;
            query.q = q;
            query.site_id = site;
            query.customer_id = tenant;
            const Served served = needle(q)        ? Served::kScan
                                  : site || tenant ? Served::kScope
                                  : type           ? Served::kIndex
                                                   : Served::kScan;
            for (auto [limit, offset] : pages) {
              out.push_back({"devices type " + type.value_or("-") + " q '" + q.value_or("<none>") + "' site " +
                                 std::to_string(site.value_or(0)) + " tenant " + std::to_string(tenant.value_or(0)),
                             [this, query, limit = limit, offset = offset](Sql& s) {
                               auto r = store::list_devices(s, cipher_, query, limit, offset);
                               Listed l;
                               EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
                               if (!r) return l;
                               for (auto& d : r->items) l.ids.push_back(d.id);
                               l.total = r->total;
                               return l;
                             },
                             all, limit, offset, served});
            }
          }
        }
      }
    }
    // Users by e-mail (the fixture's own service user among them), keys newest first.
    std::vector<std::int64_t> users;
    auto by_email = run([](Sql& s) { return s.query("SELECT id, email FROM users"); });
    EXPECT_TRUE(by_email);
    std::vector<std::pair<std::string, std::int64_t>> emails;
    for (const store::Row& r : by_email.value_or(store::Rows{})) {
      emails.emplace_back(r.try_text(1).value_or(""), r.try_integer(0).value_or(0));
    }
    std::sort(emails.begin(), emails.end());
    for (auto& [email, id] : emails) users.push_back(id);
    std::vector<std::int64_t> keys;
    auto key_ids =
        run([&](Sql& s) { return s.query("SELECT id FROM service_api_keys WHERE user_id = ?1", store::args(owner_)); });
    for (const store::Row& r : key_ids.value_or(store::Rows{})) keys.push_back(r.try_integer(0).value_or(0));
    std::sort(keys.rbegin(), keys.rend());
    for (auto [limit, offset] : pages) {
      out.push_back({"users",
                     [limit = limit, offset = offset](Sql& s) {
                       auto r = store::list_users(s, limit, offset);
                       Listed l;
                       EXPECT_TRUE(r);
                       if (!r) return l;
                       for (auto& u : r->items) l.ids.push_back(u.id);
                       l.total = static_cast<std::int64_t>(r->total);
                       return l;
                     },
                     users, limit, offset});
      out.push_back({"service keys",
                     [this, limit = limit, offset = offset](Sql& s) {
                       auto r = store::list_service_keys(s, owner_, limit, offset);
                       Listed l;
                       EXPECT_TRUE(r);
                       if (!r) return l;
                       for (auto& k : r->items) l.ids.push_back(k.id);
                       l.total = static_cast<std::int64_t>(r->total);
                       return l;
                     },
                     keys, limit, offset});
    }
    return out;
  }

  std::vector<CustomerRow> customers_;
  std::vector<SiteRow> sites_;
  std::vector<DeviceRow> devices_;
  std::int64_t owner_ = 0;
};

TEST_P(ListPagesTest, EveryFilterGivesThePageAndTotalOfItsRows) {
  std::size_t checked = 0;
  // The remote backend (a call per statement) leaves out the page within, not the one past the end.
  const Pages pages = GetParam() == Where::kRemote ? Pages{{50, 0}, {10, 500}} : Pages{{50, 0}, {4, 6}, {10, 500}};
  for (const Case& c : cases(pages)) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    auto listed = run([&](Sql& s) -> store::DbResult<Listed> { return c.list(s); });
    ASSERT_TRUE(listed);
    const Listed& got = *listed;
    std::vector<std::int64_t> page;
    for (std::size_t i = static_cast<std::size_t>(c.offset);
         i < c.all.size() && page.size() < static_cast<std::size_t>(c.limit); ++i) {
      page.push_back(c.all[i]);
    }
    EXPECT_EQ(got.ids, page);
    EXPECT_EQ(got.total, static_cast<std::int64_t>(c.all.size()));
    ++checked;
  }
  EXPECT_GT(checked, 300u);
}
STORE_BACKENDS(ListPagesTest);

// The plan of `sql` as (id, parent, detail) rows.
struct PlanLine {
  std::int64_t id, parent;
  std::string detail;
};

// A list call's statements, and the plan of its first.
struct Planned {
  std::vector<std::pair<std::string, store::Args>> statements;
  std::map<std::int64_t, PlanLine> plan;
  std::string shown;  // the statement and its plan, for a failure's trace

  // Whether the line reads a table or an index.
  static bool reads(const PlanLine& line) {
    return (line.detail.starts_with("SCAN") || line.detail.starts_with("SEARCH")) && line.detail != "SCAN CONSTANT ROW";
  }
  // Whether the line is inside the one uncorrelated subquery, the total.
  bool in_count(std::int64_t id) const {
    for (auto it = plan.find(id); it != plan.end(); it = plan.find(it->second.parent)) {
      if (it->second.detail.starts_with("SCALAR SUBQUERY")) return true;
    }
    return false;
  }
};

// The plans of the statements a list runs, as the embedded database makes them.
class ListPlansTest : public ListPagesTest {
 protected:
  Planned planned(const Case& c) {
    Planned p;
    auto recorded = run([&](Sql& s) -> store::DbResult<std::vector<std::pair<std::string, store::Args>>> {
      RecordingSql recorder(s);
      (void)c.list(recorder);
      return std::move(recorder.seen);
    });
    EXPECT_TRUE(recorded);
    if (!recorded || recorded->empty()) return p;
    p.statements = std::move(*recorded);
    const auto& [text, args] = p.statements.front();
    auto rows = run([&](Sql& s) { return s.query("EXPLAIN QUERY PLAN " + text, args); });
    EXPECT_TRUE(rows) << rows.error().to_string();
    p.shown = text + "\n";
    for (const store::Row& r : rows.value_or(store::Rows{})) {
      PlanLine line{r.try_integer(0).value_or(0), r.try_integer(1).value_or(0), r.try_text(3).value_or("")};
      p.shown += std::to_string(line.id) + "<" + std::to_string(line.parent) + " " + line.detail + "\n";
      p.plan[line.id] = line;
    }
    return p;
  }
};

TEST_P(ListPlansTest, APageIsOneStatementThatReadsItsRowsAndCountsFromAnIndex) {
  for (const Case& c : cases({{50, 0}})) {
    SCOPED_TRACE(c.name);
    const Planned p = planned(c);
    ASSERT_EQ(p.statements.size(), 1u) << p.statements.front().first;
    SCOPED_TRACE(p.shown);
    // The page reads its table in id order, or looks up the rows of one scope (a tenant's sites)
    // and sorts those: never a sort or a materialised copy of all matching rows.
    bool scoped = false;
    for (const auto& [id, line] : p.plan) scoped = scoped || (line.parent == 0 && line.detail.starts_with("SEARCH"));
    bool counted = false;
    for (const auto& [id, line] : p.plan) {
      if (!scoped) { EXPECT_EQ(line.detail.find("TEMP B-TREE"), std::string::npos) << line.detail; }
      EXPECT_FALSE(line.detail.starts_with("CO-ROUTINE") || line.detail.starts_with("MATERIALIZE")) << line.detail;
      if (Planned::reads(line) && p.in_count(id)) {
        counted = true;
        // Index entries, and at most the row of a candidate by its id (a site found through
        // its monitors, whose own filters are tested on it).
        EXPECT_TRUE(line.detail.find("COVERING INDEX") != std::string::npos ||
                    line.detail.ends_with("USING INTEGER PRIMARY KEY (rowid=?)"))
            << "the total reads table rows: " << line.detail;
      }
    }
    EXPECT_TRUE(counted) << "the page carries no total of its own";
  }
}

// A filter on a status, a lifecycle, a kind, a device type or a monitor status reads the index
// entries of its own rows: the page gets them in id order (no sort), and neither the page nor
// the total reads a whole table or index. Only text is searched by reading it all, and a list
// without a filter reads its rows in id order.
TEST_P(ListPlansTest, AFilterReadsTheIndexEntriesOfItsRowsAlone) {
  std::size_t checked = 0;
  for (const Case& c : cases({{50, 0}, {10, 500}})) {
    if (c.served == Served::kScan) continue;
    SCOPED_TRACE(c.name + " offset " + std::to_string(c.offset));
    const Planned p = planned(c);
    SCOPED_TRACE(p.shown);
    for (const auto& [id, line] : p.plan) {
      EXPECT_FALSE(Planned::reads(line) && line.detail.starts_with("SCAN")) << line.detail;
      if (c.served == Served::kIndex) { EXPECT_EQ(line.detail.find("TEMP B-TREE"), std::string::npos) << line.detail; }
    }
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}
INSTANTIATE_TEST_SUITE_P(File, ListPlansTest, testing::Values(store_test::Where::kFile), store_test::where_name);

}  // namespace
}  // namespace store_test
