// The agent's records, the probe snapshot and the offline buffer file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "quenvor_crm_monitor/buffer.hpp"
#include "quenvor_crm_monitor/model.hpp"
#include "quenvor_crm_monitor/state.hpp"
#include "quenvor_test_support.hpp"

namespace {

using namespace quenvor_crm_monitor::model;
namespace buffer = quenvor_crm_monitor::buffer;
namespace state = quenvor_crm_monitor::state;
namespace json = quenvor_base::json;
using quenvor_test::TempDir;

// Binary mode keeps the bytes as they are on disk, so line ends and newline counts can be checked
// exactly. A file that can't be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Records, EveryKeyIsWrittenAbsentOnesAsNull) {
  // Positional initialisation: the empty list and the two nullopt values stand for nothing to
  // report. The list is written as [] and the two optionals as null, so a reader finds the same
  // keys whatever is known.
  HeartbeatRequest h{12, "0.4.197", 5, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_string(h), R"({"site_id":12,"monitor_version":"0.4.197","uptime_seconds":5,"capabilities":[],)"
                                R"("last_error":null,"quenvor_version":null})");
  TelemetryRequest t;
  t.site_id = 1;
  t.observed_at = "2025-03-01T10:15:30+00:00";
  // JSON has no NaN, so a set but not-a-number value is written as null and reads back as absent.
  // The -2300.5 beside it has an exact float form, which keeps the expected text free of rounding
  // digits.
  t.pv_power_w = std::nanf("");
  t.grid_power_w = -2300.5f;
  EXPECT_EQ(json::to_string(t), R"({"site_id":1,"device_id":null,"observed_at":"2025-03-01T10:15:30+00:00",)"
                                R"("capabilities":[],"battery_soc_percent":null,"inverter_mode":null,)"
                                R"("export_limit_w":null,"grid_power_w":-2300.5,"export_control_state":null,)"
                                R"("export_control_margin_w":null,"pv_power_w":null,"house_load_w":null,)"
                                R"("raw_json":null,"last_error":null})");
  auto back = json::from_str<TelemetryRequest>(json::to_string(t));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->pv_power_w);
}

TEST(Records, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first two rows show that `version` is read as another name for `monitor_version`, so
  // giving both counts as a duplicate. An absent `capabilities` is accepted but an explicit null
  // is not. The last row lacks two fields and the error names `site_id`, the earlier one.
  for (const auto& c : std::vector<Case>{
           {R"({"site_id":1,"version":"v","uptime_seconds":1})", ""},
           {R"({"site_id":1,"version":"v","monitor_version":"w","uptime_seconds":1})",
            "duplicate field `monitor_version`"},
           {R"({"site_id":1,"monitor_version":"v","uptime_seconds":1,"capabilities":null})", "invalid type: null"},
           {R"({"site_id":1,"monitor_version":"v","uptime_seconds":-1})", "invalid value"},
           {R"({"site_id":1,"monitor_version":"v","uptime_seconds":1.5})", "invalid type"},
           {R"({"monitor_version":"v"})", "missing field `site_id`"},
       }) {
    auto r = json::from_str<HeartbeatRequest>(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is never called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      // ASSERT rather than EXPECT: the next check calls error(), which needs a failed result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // Both required fields are missing here, and the message names the first; with `site_id` given,
  // the next line gets `observed_at` instead.
  EXPECT_EQ(json::from_str<TelemetryRequest>(R"({"capabilities":[]})").error().message, "missing field `site_id`");
  EXPECT_EQ(json::from_str<TelemetryRequest>(R"({"site_id":1})").error().message, "missing field `observed_at`");
  // Unknown keys such as `other` are ignored in telemetry, and `raw_json` takes any JSON shape,
  // here an array. The deployment records further down refuse an unknown key.
  EXPECT_TRUE(json::from_str<TelemetryRequest>(R"({"site_id":1,"observed_at":"x","raw_json":[1,2],"other":{}})"));
  EXPECT_FALSE(
      json::from_str<HeartbeatResponse>(R"({"status":"ok","server_time":"t","next_heartbeat_after_seconds":-5})"));
}

TEST(Records, DeploymentRecordsAreStrict) {
  // The intent id is deliberately no UUID: reading the record takes it as plain text and leaves
  // its form unchecked.
  const std::string payload =
      R"({"protocol_version":1,"intent_id":"not-a-uuid","trust_domain_id":"t","installation_id":"i","node_id":"n",)"
      R"("sequence":3,"artifact_kind":"installation_profile","profile_revision_id":"r","profile_git_sha":"g",)"
      R"("profile_sha256":"p","expected_active_profile_sha256":"e","issued_at_unix":1,"expires_at_unix":2})";
  const std::string bundle =
      R"({"signed_intent":{"key_id":"k","payload":)" + payload + R"(,"signature":"s"},"profile_toml":"x"})";
  auto claim = json::from_str<ClaimNodeDeploymentResponse>(R"({"deployment":)" + bundle + "}");
  ASSERT_TRUE(claim) << claim.error().to_string();
  // Byte-for-byte equality also pins the key order. The signature travels with the payload, so a
  // field lost, renamed or altered on the way through would no longer agree with it.
  EXPECT_EQ(json::to_string(claim->deployment), bundle) << "relayed field for field";
  auto with_extra = bundle;
  with_extra.replace(with_extra.find(R"("profile_toml")"), 0, R"("direction":"upgrade",)");
  // A null deployment, an unknown key inside the bundle and a missing `deployment` are each
  // refused, so an answer that is not understood in full is not relayed in part.
  for (const std::string& bad :
       {std::string(R"({"deployment":null})"), R"({"deployment":)" + with_extra + "}", std::string("{}")}) {
    EXPECT_FALSE(json::from_str<ClaimNodeDeploymentResponse>(bad)) << bad;
  }
  auto seq = payload;
  // The 12 replaced characters are `"sequence":3`. The value 3.0 equals 3 but is written as a
  // fraction, and an integer field does not take it.
  seq.replace(seq.find("\"sequence\":3"), 12, "\"sequence\":3.0");
  EXPECT_FALSE(json::from_str<DeploymentIntentPayload>(seq));
  auto kind = payload;
  // Only the underscore spelling names the artifact kind; the hyphenated one is refused instead of
  // being mapped to it.
  kind.replace(kind.find("installation_profile"), 20, "installation-profile");
  EXPECT_FALSE(json::from_str<DeploymentIntentPayload>(kind));

  auto events = json::from_str<PendingNodeDeploymentEventsResponse>(
      R"({"events":[{"intent_id":"i","report":{"event_id":"e","event_type":"staged",)"
      R"("detail":{"z":{"b":1,"a":2},"a":true}}}]})");
  ASSERT_TRUE(events) << events.error().to_string();
  // `detail` comes out with its keys sorted at both levels: z,a becomes a,z and the inner b,a
  // becomes a,b. The two fields absent from the input are written as null.
  EXPECT_EQ(json::to_string(events->events[0].report),
            R"({"event_id":"e","event_type":"staged","reported_profile_sha256":null,"failure_code":null,)"
            R"("detail":{"a":true,"z":{"a":2,"b":1}}})");
  EXPECT_FALSE(json::from_str<PendingNodeDeploymentEventsResponse>(
      R"({"events":[{"intent_id":"i","report":{"event_id":"e","event_type":"received"}}]})"));
  // A missing `events` key is an error, not an empty list, so a malformed answer can't pass for
  // "nothing pending".
  EXPECT_FALSE(json::from_str<PendingNodeDeploymentEventsResponse>("{}"));
  EXPECT_FALSE(json::from_str<SubmitNodeDeploymentResponse>(R"({"intent_id":"i","accepted":true,"replayed":false})"));
  EXPECT_TRUE(json::from_str<NodeDeploymentEventAck>(R"({"event_id":"e","duplicate":true})"));
}

TEST(Snapshot, StateAnswerAndRequests) {
  auto s = TelemetrySnapshot::create("2025-03-01T10:15:30.250+00:00");
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"heartbeat_v1", "telemetry_v1", "export_control_state_v1"}));
  // A snapshot whose raw_json has no entries sends none at all, which is written as null instead
  // of an empty object.
  EXPECT_FALSE(s.telemetry_request(1, std::nullopt).raw_json);
  s.record_error("quenvor_node_health_probe_failed", "down");
  NodeStateResponse st;
  // The battery state is present but empty and the export control state is absent. Applying it
  // gives "unknown" plus a diagnostic for the missing field, while the charge level stays unset.
  st.battery_state = NodeBatteryState{};
  apply_node_state(s, st);
  EXPECT_EQ(s.export_control_state, "unknown");
  EXPECT_EQ(s.last_error->code, "quenvor_node_export_control_state_missing") << "replaces the earlier one";
  EXPECT_FALSE(s.battery_soc_percent);
  // Recording replaces the stored diagnostic, so "a" takes over from the missing-state code. The
  // second apply now has the field, adds no error and therefore must leave "a" in place.
  s.record_error("a", "b");
  st.export_control_state = "within_limit";
  apply_node_state(s, st);
  EXPECT_EQ(s.last_error->code, "a") << "kept when the state carries the field";
  s.raw_json["management"] = json::Value(true);
  auto t = s.telemetry_request(4, std::nullopt);
  EXPECT_EQ(json::to_string(*t.raw_json), R"({"management":true})");
  auto h = s.heartbeat_request("v", 4, 9);
  EXPECT_EQ(h.capabilities, t.capabilities);
}

TEST(Text, PrettyFormStatusPhrasesAndTimes) {
  // The string value holds a comma, colon, braces and an escaped quote: layout characters inside
  // quotes must not start a new line or change the indent. Empty arrays and objects stay on one
  // line.
  EXPECT_EQ(to_pretty_string(R"({"a":[],"b":{},"c":[1,{"d":"x,:{}\"y"}],"e":null})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{}\\\"y\"\n    }\n  ],\n"
            "  \"e\": null\n}");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
  const auto now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  state::RuntimeState rs;
  rs.site_id = 3;
  rs.monitor_version = "Dům";
  EXPECT_TRUE(state::to_pretty_json(rs).starts_with(
      "{\n  \"site_id\": 3,\n  \"monitor_version\": \"Dům\",\n  \"latest_heartbeat\": null,"));
}

TEST(Buffer, PathsFollowTheStateFile) {
  // The buffer sits beside the state file and takes its stem, so two state files in one directory
  // get separate buffers.
  EXPECT_EQ(buffer::buffer_path_for("/var/lib/quenvor-crm-monitor/state.json"),
            "/var/lib/quenvor-crm-monitor/state-telemetry-buffer.jsonl");
  EXPECT_EQ(buffer::buffer_path_for("state.json"), "state-telemetry-buffer.jsonl");
  // ".." is no usable file name to take a stem from, so the name falls back to "monitor" in the
  // parent directory.
  EXPECT_EQ(buffer::buffer_path_for("/x/.."), "/x/monitor-telemetry-buffer.jsonl");
}

// Readings differ only in `observed_at`, "t" plus the index, which lets the tests tell by that
// text which ones survived.
TelemetryRequest reading(int i) {
  TelemetryRequest t;
  t.site_id = 1;
  t.observed_at = "t" + std::to_string(i);
  return t;
}

TEST(Buffer, CapKeepsTheNewestInOrder) {
  TempDir dir;
  // The "sub" directory does not exist yet; the first push has to create it.
  buffer::TelemetryBuffer b(dir / "sub" / "state-telemetry-buffer.jsonl", 3);
  // Five pushes against a cap of 3: t0 and t1 are dropped, leaving t2, t3 and t4 oldest first.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.push(reading(i)));
  auto all = b.load_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].request.observed_at, "t2");
  EXPECT_EQ((*all)[2].request.observed_at, "t4");
  EXPECT_TRUE((*all)[0].timestamp.ends_with("+00:00"));
  struct stat st {};
  ::stat(b.path().c_str(), &st);
  // Readable and writable by the owner only, whatever the process umask would have allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = slurp(b.path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_TRUE(text.ends_with("\n"));
  // Writing an empty list removes the file instead of leaving an empty one. Afterwards a missing
  // file loads as no entries, and clearing it again still succeeds.
  ASSERT_TRUE(b.write_all({}));
  EXPECT_FALSE(std::filesystem::exists(b.path()));
  EXPECT_TRUE(b.load_all()->empty());
  EXPECT_TRUE(b.clear());
}

// Readings lost at the cap during a long outage show in the log with their number; a push
// under the cap says nothing. A longer, hand-edited file loses more than one at once.
TEST(Buffer, DroppingAtTheCapIsLoggedWithTheNumberDropped) {
  struct Case {
    std::size_t before;
    std::size_t dropped;
  };
  // With the default cap of 1000, a push drops before + 1 - 1000 entries when that is positive:
  // 999 gives 0, 1000 gives 1, 1005 gives 6.
  for (const auto& c : std::vector<Case>{{0, 0}, {999, 0}, {1000, 1}, {1005, 6}}) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    buffer::TelemetryBuffer b(dir / "state-telemetry-buffer.jsonl");
    std::vector<buffer::BufferedTelemetry> old;
    for (std::size_t i = 0; i < c.before; ++i)
      old.push_back({"2025-03-01T00:00:00+00:00", reading(static_cast<int>(i))});
    // write_all does not trim to the cap, which is what lets this set up a file of 1005 entries.
    // Trimming happens in the push below.
    ASSERT_TRUE(b.write_all(old));
    // Started after the setup so that only what the push logs is counted.
    quenvor_test::LogCapture log("quenvor_crm_monitor=warn");
    ASSERT_TRUE(b.push(reading(-1)));
    auto all = b.load_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), std::min<std::size_t>(c.before + 1, 1000));
    EXPECT_EQ(all->back().request.observed_at, "t-1");
    const auto warned = log.matching("telemetry buffer full, dropped the oldest readings");
    if (c.dropped == 0) {
      EXPECT_TRUE(warned.empty());
      continue;
    }
    // Entries were numbered from 0, so the oldest survivor's number equals the count dropped:
    // after losing t0 to t5 the front is t6.
    EXPECT_EQ(all->front().request.observed_at, "t" + std::to_string(c.dropped));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(" WARN quenvor_crm_monitor::buffer: "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("dropped=" + std::to_string(c.dropped) + " max_entries=1000"), std::string::npos)
        << warned[0];
  }
}

TEST(Buffer, SkipsBadLinesAndStopsAtBadText) {
  TempDir dir;
  const auto path = dir / "b.jsonl";
  const std::string good1 = R"({"timestamp":"a","request":{"site_id":1,"observed_at":"o1"}})";
  const std::string good2 = R"({"timestamp":"b","request":{"site_id":1,"observed_at":"o2"}})";
  const std::string bad = R"({"timestamp":"c","request":{"site_id":1}})";
  // In order: a good line with a CRLF end, a blank one, text that is not JSON, JSON without
  // `observed_at`, a good line, invalid UTF-8, and a good line after it.
  std::ofstream(path) << good1 << "\r\n   \nnot json\n" << bad << "\n" << good2 << "\n\xff\xfe\n" << good1 << "\n";
  quenvor_test::LogCapture log("quenvor_crm_monitor=warn");
  buffer::TelemetryBuffer b(path);
  auto all = b.load_all();
  ASSERT_TRUE(all);
  // o1 and o2 are kept. The last good line is not, because reading ends at the invalid UTF-8
  // without failing the load.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].request.observed_at, "o2");
  // Two warnings, for the non-JSON line and the incomplete record; the blank line is passed over
  // without one.
  EXPECT_EQ(log.count("failed to parse buffered telemetry line, skipping"), 2u);
  EXPECT_EQ(log.count("missing field `observed_at`"), 1u);
}

TEST(Buffer, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  buffer::TelemetryBuffer b(dir / "b.jsonl");
  ASSERT_TRUE(b.push(reading(1)));
  const auto before = slurp(b.path());
  // Something that is not a file sits where the temporary file goes: it is never written through.
  std::filesystem::create_directories(dir / "b.tmp" / "inside");
  auto r = b.push(reading(2));
  ASSERT_FALSE(r);
  // The directory at b.tmp is not empty, so it can be neither opened for writing nor removed by a
  // plain rmdir. The push fails before the real file is touched, and the earlier reading survives.
  EXPECT_TRUE(r.error().to_string().starts_with("failed to create temp buffer: ")) << r.error();
  EXPECT_EQ(slurp(b.path()), before);
  EXPECT_TRUE(std::filesystem::exists(dir / "b.tmp" / "inside"));
}

}  // namespace
