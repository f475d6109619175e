// Small durable writes through the fleet database thread: 200 concurrent callers, one INSERT
// each call, every caller answered only after its commit. Runs once with group commit and once
// with one commit per write, on a WAL file in the given directory (default: the current one;
// use a real disk, not tmpfs, for durable figures).
//
//   quenvor_fleet_db_bench [DIR] [SECONDS]
//
// With "startup": the gateway's database start-up (open, migrations, upgrades) on an empty fleet
// and on one of MONITORS monitors (default 100,000), each with its site, device and alert; the
// median of several starts, and the rows a start changed.
//
//   quenvor_fleet_db_bench startup [DIR] [MONITORS]
//
// With "lists": the first page (50 rows) of customers, sites and devices with its total, as the
// list routes read it, on fleets of 2,000, 20,000 and 200,000 rows each (2 % archived), beside
// the bare page query (the same rows, no total) and the page with a window count; medians.
//
//   quenvor_fleet_db_bench lists [DIR] [ROUNDS]
//
// With "customers": creates of a customer with an e-mail on the database thread (64 callers,
// group commit), on an empty table and on one of CUSTOMERS customers (default 100,000): the
// store's create, whose keyed digest the unique index compares, in turns with the form it
// replaced, which read and decrypted every stored e-mail first.
//
//   quenvor_fleet_db_bench customers [DIR] [SECONDS] [CUSTOMERS]
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../quenvor_crm_gateway/tests/store/plain_cipher.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database.hpp"
#include "quenvor_crm_gateway/store/field_cipher.hpp"
#include "quenvor_crm_gateway/store/fleet_db.hpp"
#include "quenvor_crm_gateway/store/fleet_repos.hpp"
#include "quenvor_crm_gateway/store/value_digests.hpp"
#include "quenvor_tools/command_line.hpp"

namespace store = quenvor_crm_gateway::store;
using store_test::PlainCipher;

namespace {

double run(const std::filesystem::path& file, bool group_commit, double seconds, int callers) {
  // A table left by an earlier run would make the plain CREATE TABLE below fail. Removing a file
  // that doesn't exist is not an error.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto sql = store::open_local(file.string());
  if (!sql) throw std::runtime_error(sql.error().to_string());
  store::DatabaseOptions options;
  options.group_commit = group_commit;
  auto db = store::Database::start(std::move(*sql), options);
  // Runs alone because SQLite can't switch to WAL inside a transaction. synchronous=FULL makes
  // each commit sync the WAL; with NORMAL a commit could return before it is on disk, and the
  // rates would not be those of durable writes.
  auto setup = db->call_alone_sync([](store::Sql& s) {
    return s.execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;"
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, site_id INTEGER NOT NULL,"
        " payload TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));");
  });
  if (!setup) throw std::runtime_error(setup.error().to_string());

  std::atomic<bool> stop{false};
  // Relaxed counting is enough: the counters guard no other data, and they are read only after the
  // joins.
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < callers; ++c) {
    // c is copied because the loop changes it. The rest is held by reference, which is valid
    // because the threads are joined before this function returns.
    threads.emplace_back([&, c] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Blocks until the write is answered, so the closure may refer to c and n, and each thread
        // has at most one write waiting. A group commit can therefore hold no more closures than
        // there are callers, 200 from main.
        auto r = db->call_sync([&](store::Sql& s) {
          return s.query_row("INSERT INTO events (site_id, payload) VALUES (?1, ?2) RETURNING id",
                             store::args(c, "heartbeat " + std::to_string(n)));
        });
        if (r) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
        // Advances after a failed write too, so n numbers attempts and not stored rows.
        ++n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins: writes still under way when stop was set are counted in done, so their
  // time has to be counted as well.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto stats = db->stats();
  // Closures per transaction shows how well grouping worked. The test avoids a division by zero
  // when there were no transactions.
  fmt::print("  {} transactions, {:.1f} closures each\n", stats.transactions,
             stats.transactions ? static_cast<double>(stats.closures) / static_cast<double>(stats.transactions) : 0.0);
  if (failed.load() != 0) fmt::print("  {} writes failed\n", failed.load());
  // Failed writes are left out of the rate but their time is not, so a run that prints failures
  // shows a lower figure.
  return static_cast<double>(done.load()) / elapsed;
}

// The empty suffix is the database file itself. The database has to be closed first, which callers
// ensure by resetting it or leaving its scope.
void remove_db(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

// One start as the gateway makes it; returns its milliseconds and the rows it changed.
std::pair<double, std::int64_t> start_once(const std::filesystem::path& file) {
  PlainCipher cipher;
  // The time covers opening the file, starting the database and init_db, but neither the count
  // below nor the closing.
  const auto begin = std::chrono::steady_clock::now();
  auto sql = store::open_local(file.string());
  if (!sql) throw std::runtime_error(sql.error().to_string());
  auto db = store::Database::start(std::move(*sql));
  auto ready = store::init_db(*db, cipher, std::nullopt);
  if (!ready) throw std::runtime_error(ready.error());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // total_changes() counts the rows inserted, updated or deleted since the connection was opened.
  // Each start opens a new one, so the number belongs to this start alone.
  auto changed = db->call_alone_sync([](store::Sql& s) { return s.query_row("SELECT total_changes()"); });
  if (!changed || !*changed) throw std::runtime_error("total_changes()");
  // -1 stands for a count that could not be read as an integer, so it can't be taken for "no rows
  // changed".
  return {ms, (*changed)->try_integer(0).value_or(-1)};
}

// Keeps the first start apart, since its one-time work would distort the figures of the seven that
// follow. Of those it prints the median, at index 3 of the sorted times, with the minimum and
// maximum; the row count printed is that of the last start.
void startup_figures(const char* label, const std::filesystem::path& file) {
  // The first start after filling gives the new rows their ids (and, on a file from before
  // the upgrade indexes, builds them once).
  auto [first_ms, first_rows] = start_once(file);
  fmt::print("{:<28} first start {:.1f} ms, {} rows changed\n", label, first_ms, first_rows);
  std::vector<double> times;
  std::int64_t changed = 0;
  for (int i = 0; i < 7; ++i) {
    auto [ms, rows] = start_once(file);
    times.push_back(ms);
    changed = rows;
  }
  std::sort(times.begin(), times.end());
  fmt::print("{:<28} median {:>8.1f} ms (min {:.1f}, max {:.1f}), {} rows changed per start\n", label,
             times[times.size() / 2], times.front(), times.back(), changed);
}

// The untimed start before the first figures creates the schema, so the empty fleet is measured on
// an existing file and the fill below finds its tables. The fill opens the database without
// init_db and closes it at the end of its block, before the next timed start opens the same file.
int startup_bench(const std::filesystem::path& dir, std::int64_t monitors) {
  const std::filesystem::path file = dir / "fleet_startup_bench.db";
  remove_db(file);
  (void)start_once(file);
  startup_figures("empty fleet:", file);
  {
    auto sql = store::open_local(file.string());
    if (!sql) throw std::runtime_error(sql.error().to_string());
    auto db = store::Database::start(std::move(*sql));
    auto filled = db->call_alone_sync([monitors](store::Sql& s) -> store::DbResult<void> {
      // One customer for every ten monitors and at least one, because the SQL below takes i %
      // customers. With 100,000 monitors there are 10,000 customers: site 9,999 goes to customer
      // 10,000 and site 10,000 to customer 1.
      const std::int64_t customers = std::max<std::int64_t>(1, monitors / 10);
      // The batch brings its own BEGIN and COMMIT, which would fail inside an open transaction,
      // hence the call alone; one commit also keeps a large fill fast. The order matters: devices
      // and monitors are selected from the sites just inserted, and alerts from the monitors.
      // Monitor ids equal site ids, and the key hash is the id padded to 64 digits, so it differs
      // for each. Every alert has a failed e-mail whose next attempt is 60 seconds ahead.
      return s.execute_batch(
          "BEGIN;\n"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(customers) +
          ")\n"
          "INSERT INTO customers (id, name, email) SELECT i, 'Customer ' || i, 'c' || i || '@example.test' FROM n;\n"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(monitors) +
          ")\n"
          "INSERT INTO sites (id, customer_id, name, install_kind) SELECT i, 1 + i % " +
          std::to_string(customers) +
          ", 'Site ' || i, 'new' FROM n;\n"
          "INSERT INTO devices (site_id, name, device_type, serial) SELECT id, 'Inverter', 'inverter', 'SN-' || id "
          "FROM sites;\n"
          "INSERT INTO monitors (id, site_id, api_key_hash, status, last_seen_at) "
          "SELECT id, id, printf('%064d', id), 'online', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM sites;\n"
          "INSERT INTO alerts "
          "(monitor_id, site_id, alert_type, severity, dedupe_key, title, message, status, retry_count, "
          "mattermost_status, mattermost_retry_count, mattermost_sent_at, email_status, email_retry_count, "
          "email_next_attempt_at, email_last_error, next_attempt_at, last_error) "
          "SELECT id, id, 'monitor_offline', 'warning', 'monitor_offline:monitor:' || id, 'Offline', "
          "'Monitor offline', "
          "'failed', 1, 'sent', 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'failed', 1, "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+60 seconds'), 'smtp down', "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+60 seconds'), 'email: smtp down' FROM monitors;\n"
          "COMMIT;");
    });
    if (!filled) throw std::runtime_error(filled.error().to_string());
  }
  // The first start printed here is the one that meets the filled rows. The formatted label is a
  // temporary that lives until the call returns, so its c_str() stays valid inside.
  startup_figures(fmt::format("{} monitors:", monitors).c_str(), file);
  remove_db(file);
  return 0;
}

// A fleet of `rows` customers, sites (each with a monitor) and devices, texts about as long as
// the stored encrypted ones; every 50th row archived.
void fill_list_fleet(store::Database& db, std::int64_t rows) {
  auto filled = db.call_alone_sync([rows](store::Sql& s) -> store::DbResult<void> {
    const std::string n = std::to_string(rows);
    // Without an ELSE the CASE yields NULL, which the list queries read as not archived. Customers
    // and sites use the same expression and devices copy it from their site, so of 2,000 rows in
    // each table the same 40 numbers are archived.
    const std::string archived = "CASE WHEN i % 50 = 0 THEN strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END";
    // hex() doubles the length, so randomblob(36) becomes 72 characters. Each customer gets one
    // site, shifted by one: site 1 belongs to customer 2, and the last site to customer 1. status
    // and archived_at follow the same i % 50 test, so a filter on either picks the same customers.
    return s.execute_batch(
        "BEGIN;\n"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        n +
        ")\n"
        "INSERT INTO customers (id, name, email, phone, company, notes, updated_at, status, archived_at) "
        "SELECT i, hex(randomblob(36)), hex(randomblob(40)), '+420 ' || (600000000 + i), hex(randomblob(36)), "
        "CASE WHEN i % 3 = 0 THEN hex(randomblob(60)) END, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
        "CASE WHEN i % 50 = 0 THEN 'archived' ELSE 'active' END, " +
        archived +
        " FROM n;\n"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        n +
        ")\n"
        "INSERT INTO sites (id, customer_id, name, address, install_kind, managed_installation_id, archived_at) "
        "SELECT i, 1 + i % " +
        n + ", 'Site ' || i, hex(randomblob(48)), 'new', lower(hex(randomblob(16))), " + archived +
        " FROM n;\n"
        "INSERT INTO monitors (site_id, api_key_hash, status, last_seen_at, node_id) "
        "SELECT id, hex(randomblob(32)), CASE id % 4 WHEN 0 THEN 'offline' ELSE 'online' END, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), lower(hex(randomblob(16))) FROM sites;\n"
        "INSERT INTO devices (site_id, name, device_type, serial, model, vendor, archived_at) "
        "SELECT id, 'Inverter ' || id, 'inverter', hex(randomblob(30)), 'X' || (id % 10), 'Vendor', archived_at "
        "FROM sites;\n"
        "COMMIT;");
  });
  if (!filled) throw std::runtime_error(filled.error().to_string());
}

// The median microseconds of `rounds` runs of `read` on the database thread.
template <class F>
double median_us(store::Database& db, int rounds, F read) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    // The caller waits for the database, so the time includes handing the closure over and getting
    // the result back, not just the SQL. It is the same extra for each query compared.
    auto r = db.call_sync(read);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    // Checked after the clock is read. One failed read ends the benchmark, since a quick error
    // would pull the median down.
    if (!r) throw std::runtime_error("a list read failed");
  }
  std::sort(times.begin(), times.end());
  // Needs at least one round. For an even number it takes the upper of the two middle values:
  // index 100 of 200.
  return times[times.size() / 2];
}

int lists_bench(const std::filesystem::path& dir, int rounds) {
  PlainCipher cipher;
  // The filter, order and limit match those asked of list_customers below, so the difference is
  // the cost of the total and of building the results. By id this query can stop early: with row
  // 50 archived, ids 1 to 51 yield the 50 rows.
  constexpr std::string_view kCustomerPage =
      "SELECT id, name, email, phone, company, notes, status, created_at, updated_at, archived_at FROM customers "
      "WHERE archived_at IS NULL ORDER BY id ASC LIMIT 50 OFFSET 0";
  // COUNT(*) OVER () needs every matching row before the first one can be returned, so its time
  // grows with the table although only 50 rows come back.
  constexpr std::string_view kCustomerWindow =
      "SELECT id, name, email, phone, company, notes, status, created_at, updated_at, archived_at, COUNT(*) OVER () "
      "FROM customers WHERE archived_at IS NULL ORDER BY id ASC LIMIT 50 OFFSET 0";
  const std::string site_page = "SELECT " + std::string(store::kSiteColumns) +
                                " FROM sites WHERE archived_at IS NULL ORDER BY id ASC LIMIT 50 OFFSET 0";
  const std::string device_page = "SELECT " + std::string(store::kDeviceColumns) +
                                  " FROM devices WHERE archived_at IS NULL ORDER BY id ASC LIMIT 50 OFFSET 0";
  fmt::print("{:>8} | {:>10} {:>10} {:>10} | {:>10} {:>10} | {:>10} {:>10}   (median µs of {} reads)\n", "rows",
             "customers", "bare page", "window", "sites", "bare page", "devices", "bare page", rounds);
  // Each size gets a new file, so the row counts are exact and no free pages of a smaller fleet
  // remain.
  for (std::int64_t rows : {2'000, 20'000, 200'000}) {
    const std::filesystem::path file = dir / "fleet_lists_bench.db";
    remove_db(file);
    auto sql = store::open_local(file.string());
    if (!sql) throw std::runtime_error(sql.error().to_string());
    auto db = store::Database::start(std::move(*sql));
    // Creates the tables, so it has to come before the fill.
    auto ready = store::init_db(*db, cipher, std::nullopt);
    if (!ready) throw std::runtime_error(ready.error());
    fill_list_fleet(*db, rows);
    // The returned closure owns its copy of the text, so it doesn't depend on the temporary
    // strings passed in below.
    auto bare = [](std::string text) { return [text](store::Sql& s) { return s.query(text); }; };
    // Each figure in turn with its reference, so a busy moment falls on both.
    const double customers = median_us(*db, rounds, [&](store::Sql& s) {
      return store::list_customers(s, cipher, {std::nullopt, 50, 0, store::CustomerStatusFilter::kActive});
    });
    const double customers_bare = median_us(*db, rounds, bare(std::string(kCustomerPage)));
    // Gets a twentieth of the rounds because it reads the whole table, but at least 3 so that a
    // median has a middle: 200 rounds give 10, and 20 give 3.
    const double customers_window = median_us(*db, std::max(3, rounds / 20), bare(std::string(kCustomerWindow)));
    const double sites = median_us(*db, rounds, [&](store::Sql& s) { return store::list_sites(s, cipher, {}, 50, 0); });
    const double sites_bare = median_us(*db, rounds, bare(site_page));
    const double devices =
        median_us(*db, rounds, [&](store::Sql& s) { return store::list_devices(s, cipher, {}, 50, 0); });
    const double devices_bare = median_us(*db, rounds, bare(device_page));
    fmt::print("{:>8} | {:>10.1f} {:>10.1f} {:>10.1f} | {:>10.1f} {:>10.1f} | {:>10.1f} {:>10.1f}\n", rows, customers,
               customers_bare, customers_window, sites, sites_bare, devices, devices_bare);
    // Closes the database before its files are deleted; the next size uses the same name.
    db.reset();
    remove_db(file);
  }
  return 0;
}

// The work a customer create with an e-mail did on the database thread before the keyed
// digests: every stored e-mail of an active customer read and decrypted, then the insert.
store::GwResult<std::int64_t> create_by_decrypting_all(store::Sql& s, const store::FieldCipher& cipher,
                                                       const quenvor_crm_shared::requests::CreateCustomerRequest& req) {
  auto rows = s.query("SELECT id, email FROM customers WHERE email IS NOT NULL AND archived_at IS NULL");
  if (!rows) return std::unexpected(store::GatewayError::database(rows.error()));
  const std::string wanted = quenvor_base::text::ascii_lower(*req.email);
  // Stops at the first match. The benchmark's addresses are new, so there is none and every create
  // pays for decrypting all the stored e-mails, inside the closure and so ahead of the other
  // callers.
  for (const store::Row& r : *rows) {
    // Columns count from 0, so 1 is the e-mail.
    auto stored = r.try_text(1);
    if (stored && quenvor_base::text::ascii_lower(cipher.decrypt_or_fallback(*stored)) == wanted) {
      return std::unexpected(store::GatewayError::constraint_violation("taken"));
    }
  }
  // Sets no digest columns. These rows don't stay: customer_create_rate deletes them before the
  // keyed form runs again.
  auto row = s.query_row(
      "INSERT INTO customers (name, email, phone, company, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) RETURNING id",
      store::args(cipher.encrypt(req.name), cipher.encrypt(*req.email), req.phone, store::kNull, store::kNull));
  if (!row || !*row) return std::unexpected(store::GatewayError::database(store::make_error("insert")));
  return (*row)->try_integer(0).value_or(0);
}

// Writes the WAL back into the database file, so that each run starts from the same state.
void checkpoint(store::Database& db) {
  // Runs alone because SQLite refuses a checkpoint on a connection with an open transaction.
  // TRUNCATE also cuts the WAL file to zero length, so a run doesn't inherit the log of the one
  // before.
  auto done = db.call_alone_sync([](store::Sql& s) { return s.query_row("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!done) throw std::runtime_error(done.error().to_string());
}

// Creates per second of customers with a new e-mail from `callers` callers for `seconds`, each
// answered after its commit; the rows they added are deleted again afterwards.
double customer_create_rate(store::Database& db, const store::FieldCipher& cipher, bool decrypting_all, double seconds,
                            int callers) {
  // Static, so the numbers go on across calls and both forms. An address is never used twice in
  // one process, and no create fails because of an earlier run.
  static std::atomic<long> next{0};
  // Remembers the highest id before the run, which later tells added rows from stored ones.
  // COALESCE turns the NULL of an empty table into 0.
  auto top = db.call_sync([](store::Sql& s) { return s.query_row("SELECT COALESCE(MAX(id), 0) FROM customers"); });
  if (!top || !*top) throw std::runtime_error("customers");
  const std::int64_t before = (*top)->try_integer(0).value_or(0);
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // The capitals make both forms deal with letter case. The address can't match a stored
        // one, as those begin with "stored".
        quenvor_crm_shared::requests::CreateCustomerRequest req{
            "Customer", "Bench" + std::to_string(next++) + "@Example.test", "+420 777 000", {}, {}};
        // The closure may hold req by reference because call_sync returns only after it has run.
        auto r = db.call_sync([&](store::Sql& s) {
          return decrypting_all ? create_by_decrypting_all(s, cipher, req) : store::create_customer(s, cipher, req);
        });
        (r ? done : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Read before the clean-up, so deleting the rows and the checkpoint don't lower the rate.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() != 0) fmt::print("  {} creates failed\n", failed.load());
  // Rows added by the run have ids above before: with 100,000 stored, everything from 100,001 up
  // goes. The next run then meets the same number of stored e-mails, on which the decrypting
  // form's speed depends.
  auto reset = db.call_sync([before](store::Sql& s) {
    return s.execute("DELETE FROM customers WHERE id > ?1", store::args(before)).result();
  });
  if (!reset) throw std::runtime_error(reset.error().to_string());
  checkpoint(db);
  return static_cast<double>(done.load()) / elapsed;
}

// Stores `n` customers with an encrypted e-mail and its digest, as the gateway writes them.
void add_customers(store::Database& db, const store::FieldCipher& cipher, std::int64_t n) {
  // Opens its own transaction and so runs alone. One commit for all n rows spares a disk sync for
  // each.
  auto added = db.call_alone_sync([&](store::Sql& s) -> store::DbResult<void> {
    if (auto r = s.execute("BEGIN"); !r) return std::unexpected(r.error());
    for (std::int64_t i = 0; i < n; ++i) {
      const std::string email = "stored" + std::to_string(i) + "@example.test";
      // The digest is computed from the plain address, while email_digest_for takes the first 16
      // characters of ?2, the very ciphertext stored in email. Reusing the parameter keeps the two
      // in step; a second encrypt call might give a different text.
      auto r = s.execute(
          "INSERT INTO customers (name, email, email_digest, email_digest_for, updated_at) "
          "VALUES (?1, ?2, ?3, substr(?2, 1, 16), ?4)",
          store::args(cipher.encrypt("Customer " + std::to_string(i)), cipher.encrypt(email),
                      store::value_digest(cipher, store::kCustomerEmail, email), "2026-01-01T00:00:00.000Z"));
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = s.execute("COMMIT"); !r) return std::unexpected(r.error());
    return {};
  });
  if (!added) throw std::runtime_error(added.error().to_string());
  checkpoint(db);
}

// Both sizes use one database, the empty table first, which works because every run removes what
// it added. With the defaults the timed part takes 2 sizes * 3 rounds * 2 forms * 2 s = 24
// seconds, plus the fill and clean-up.
int customers_bench(const std::filesystem::path& dir, double seconds, std::int64_t customers) {
  constexpr int kCallers = 64;
  const std::filesystem::path file = dir / "fleet_customers_bench.db";
  remove_db(file);
  // Start-up and lists use PlainCipher; here the price of decrypting is part of the comparison. It
  // is declared before db so that it outlives the closures that use it.
  const store::AesGcmFieldCipher cipher("fleet-db-bench-field-key-0123456789abcdef");
  auto sql = store::open_local(file.string());
  if (!sql) throw std::runtime_error(sql.error().to_string());
  auto db = store::Database::start(std::move(*sql));
  if (auto ready = store::init_db(*db, cipher, std::nullopt); !ready) throw std::runtime_error(ready.error());
  fmt::print("customer creates with an e-mail per second, {} callers, {:.1f} s each, in turns:\n", kCallers, seconds);
  for (const std::int64_t size : {std::int64_t{0}, customers}) {
    if (size > 0) add_customers(*db, cipher, size);
    // Taking turns lets a slow spell of the machine fall on both forms, and three lines per size
    // show how far the figures scatter.
    for (int round = 0; round < 3; ++round) {
      const double now = customer_create_rate(*db, cipher, false, seconds, kCallers);
      const double before = customer_create_rate(*db, cipher, true, seconds, kCallers);
      fmt::print("  {:>7} stored: keyed digest {:>8.0f}/s   decrypting every e-mail (before) {:>8.1f}/s\n", size, now,
                 before);
    }
  }
  db.reset();
  remove_db(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quenvor_tools::CommandLine cli(
      argc, argv,
      "usage: quenvor_fleet_db_bench [DIR] [SECONDS]\n"
      "       quenvor_fleet_db_bench startup [DIR] [MONITORS]\n"
      "       quenvor_fleet_db_bench lists [DIR] [ROUNDS]\n"
      "       quenvor_fleet_db_bench customers [DIR] [SECONDS] [CUSTOMERS]\n"
      "  durable writes of 200 callers for SECONDS (default 5) with group commit and with one\n"
      "  commit per write, in DIR (default: the current folder); or the database start-up on\n"
      "  an empty fleet and on one of MONITORS monitors (default 100000); or the first list page of\n"
      "  customers, sites and devices at 2,000, 20,000 and 200,000 rows beside the bare page query,\n"
      "  the median of ROUNDS reads each (default 200); or customer creates with an e-mail for\n"
      "  SECONDS (default 2) on an empty table and on CUSTOMERS customers (default 100000), through\n"
      "  the keyed digest and as before, by decrypting every e-mail\n");
  // When no argument is given, first is empty and equals none of the mode names, so the write
  // benchmark runs in the current folder. A folder with a mode's name has to be written as a path,
  // such as ./lists.
  std::optional<std::string> first = cli.positional();
  if (first == "customers") {
    const std::string dir = cli.positional().value_or(".");
    // Positionals are taken in the order of the calls, so the folder has to be given before a
    // number can be. The lower bound keeps the run time above zero.
    const double seconds = cli.positional_number("SECONDS", 2.0, 0.001, 86'400.0);
    const auto customers = cli.positional_number<long long>("CUSTOMERS", 100'000, 1, 100'000'000);
    cli.finish();
    return customers_bench(dir, seconds, customers);
  }
  if (first == "startup") {
    const std::string dir = cli.positional().value_or(".");
    const auto monitors = cli.positional_number<long long>("MONITORS", 100'000, 0, 100'000'000);
    cli.finish();
    return startup_bench(dir, monitors);
  }
  if (first == "lists") {
    const std::string dir = cli.positional().value_or(".");
    // At least one round, because median_us indexes into the list of times.
    const auto rounds = cli.positional_number<int>("ROUNDS", 200, 1, 1'000'000);
    cli.finish();
    return lists_bench(dir, rounds);
  }
  // Here the first argument is not a mode but the folder, so only SECONDS is left to read.
  const std::filesystem::path dir = first.value_or(".");
  const double seconds = cli.positional_number("SECONDS", 5.0, 0.001, 86'400.0);
  cli.finish();
  const std::filesystem::path file = dir / "fleet_db_bench.db";
  constexpr int kCallers = 200;
  // Both runs use the same path. The second begins by deleting the first one's files, so neither
  // profits from a file that has already grown.
  const double grouped = run(file, true, seconds, kCallers);
  fmt::print("group commit:          {:>10.0f} durable writes/s ({} callers)\n", grouped, kCallers);
  const double single = run(file, false, seconds, kCallers);
  fmt::print("one commit per write:  {:>10.0f} durable writes/s ({} callers)\n", single, kCallers);
  // run() has closed its database by the time it returns, so the files can go.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  return 0;
}
