/*
 * Trades a claim code for a site id and API key over HTTP and keeps the result on disk.
 * ensure_enrolled drives it: load tries the stored file first, and only without usable credentials
 * there does redeem send the code, after which store writes the answer. The usable test guards
 * both the file and the gateway's answer, so credentials from either path meet the same minimum.
 */
#include "quenvor_crm_monitor/enrollment.hpp"

#include "quenvor_base/file.hpp"
#include "quenvor_base/http_client.hpp"
#include "quenvor_base/log.hpp"
#include "quenvor_base/text.hpp"
#include "quenvor_crm_monitor/files.hpp"
#include "quenvor_crm_monitor/model.hpp"

namespace quenvor_crm_monitor::enrollment {

namespace json = quenvor_base::json;
namespace http = quenvor_base::http;
namespace log = quenvor_base::log;

namespace {

constexpr std::string_view kTarget = "quenvor_crm_monitor::enrollment";

struct ClaimRequest {
  std::string claim_code;
  std::string monitor_version;
  std::optional<std::string> quenvor_version;
};

// Maps the members to the JSON keys of the request. The static is built on first use and shared by
// later calls.
const json::RecordSpec<ClaimRequest>& json_spec(json::Tag<ClaimRequest>) {
  using R = ClaimRequest;
  static const auto spec =
      json::record<R>("RedeemEnrollmentClaimRequest", {
                                                          json::field<&R::claim_code>("claim_code"),
                                                          json::field<&R::monitor_version>("monitor_version"),
                                                          json::field<&R::quenvor_version>("quenvor_version"),
                                                      });
  return spec;
}

}  // namespace

// The same record decodes the gateway's answer and reads and writes the stored file, so renaming a
// key here affects the request protocol as well as files already on disk.
const json::RecordSpec<EnrolledCredentials>& json_spec(json::Tag<EnrolledCredentials>) {
  using R = EnrolledCredentials;
  static const auto spec = json::record<R>("EnrolledCredentials", {
                                                                      json::field<&R::site_id>("site_id"),
                                                                      json::field<&R::monitor_id>("monitor_id"),
                                                                      json::field<&R::node_id>("node_id"),
                                                                      json::field<&R::api_key>("api_key"),
                                                                  });
  return spec;
}

// A site id of 0 or below, or a key of only white space, makes decoded credentials count as no
// credentials.
bool usable(const EnrolledCredentials& c) {
  return c.site_id >= 1 && !quenvor_base::text::trim_unicode_space(c.api_key).empty();
}

std::string claim_url(std::string_view gateway_url) {
  return config::gateway_api_base(gateway_url) + "/enrollment/claim";
}

// No failure here is fatal: each gives an empty optional, so ensure_enrolled goes on to the claim
// code. A file that cannot be read is passed over silently, as on a first start, while one that
// does not decode is logged.
std::optional<EnrolledCredentials> load(const std::string& path) {
  auto text = quenvor_base::file::read_all(path);
  if (!text) return std::nullopt;
  auto creds = json::from_str<EnrolledCredentials>(*text);
  if (!creds) {
    log::warn(kTarget, "ignoring unreadable enrollment credentials: " + creds.error().to_string(),
              {log::field("path", path)});
    return std::nullopt;
  }
  if (!usable(*creds)) return std::nullopt;
  return std::move(*creds);
}

quenvor_base::Result<void> store(const std::string& path, const EnrolledCredentials& creds) {
  if (auto dir = files::create_parent_dirs(path); !dir)
    return quenvor_base::fail("failed to create " + dir.error().to_string());
  const std::string bytes = json::to_indented_string(creds);
  // The temporary file sits beside the target, so the final rename stays within one directory and
  // does not cross file systems.
  const std::string temp = path + ".tmp";
  auto written = files::replace_file(path, temp, bytes);
  if (written) return {};
  using Step = files::WriteError::Step;
  const auto& e = written.error();
  switch (e.step) {
    case Step::Open: return quenvor_base::fail("failed to open " + temp + ": " + e.message);
    case Step::Write: return quenvor_base::fail("failed to write " + temp + ": " + e.message);
    case Step::Flush: return quenvor_base::fail("failed to flush " + temp + ": " + e.message);
    // A rename failure concerns the target, not the temporary file, so it leaves the switch for
    // the message that names path.
    case Step::Rename: break;
  }
  return quenvor_base::fail("failed to install enrollment credentials at " + path + ": " + e.message);
}

quenvor_base::Result<EnrolledCredentials> redeem(std::string_view gateway_url, std::string_view claim_code,
                                                 std::string_view monitor_version,
                                                 std::optional<std::string> quenvor_version) {
  const std::string url = claim_url(gateway_url);
  // Only the HTTPS refusal stops the call here, before the code is sent; it is recognised by the
  // start of the message built in check_gateway_url. Other URL errors are left for the client to
  // report.
  if (auto ok = config::check_gateway_url(url);
      !ok && ok.error().to_string().starts_with("GATEWAY_URL must use HTTPS")) {
    return std::unexpected(ok.error());
  }
  auto client = http::Client::create();
  if (!client) return quenvor_base::fail("failed to build enrollment client: " + client.error().message);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"content-type", "application/json"});
  req.body =
      json::to_string(ClaimRequest{std::string(claim_code), std::string(monitor_version), std::move(quenvor_version)});
  req.total_timeout = std::chrono::seconds(15);
  // The claim code and the answer's key are secrets: no proxy, plain http only to loopback.
  req.carries_credential = true;
  auto resp = (*client)->send(req);
  if (!resp) return quenvor_base::fail("enrollment request to " + url + " failed: " + resp.error().message);
  // Only 2xx counts as success, so a redirect status is a rejection too. The error carries the
  // status but not the response body.
  if (resp->status < 200 || resp->status > 299) {
    return quenvor_base::fail("enrollment claim rejected with HTTP " + model::status_text(resp->status));
  }
  auto creds = json::from_str<EnrolledCredentials>(resp->body);
  if (!creds) return quenvor_base::fail("could not decode enrollment response: " + creds.error().to_string());
  if (!usable(*creds)) return quenvor_base::fail("enrollment response did not contain usable credentials");
  return std::move(*creds);
}

// An empty optional means there is nothing stored and nothing to redeem, which is not an error;
// the configuration merge then needs the site id and key from other sources.
quenvor_base::Result<std::optional<EnrolledCredentials>> ensure_enrolled(const config::EnrollmentBootstrap& bootstrap,
                                                                         std::string_view monitor_version) {
  // Stored credentials win, so a claim code left in the configuration is not sent again on later
  // starts, and a new code has no effect while a usable file exists.
  if (auto stored = load(bootstrap.credentials_path)) {
    log::debug(kTarget, "using persisted enrollment credentials", {log::field("site_id", stored->site_id)});
    return stored;
  }
  if (!bootstrap.claim_code) return std::nullopt;
  const auto code = quenvor_base::text::trim_unicode_space(*bootstrap.claim_code);
  if (code.empty()) return std::nullopt;
  log::info(kTarget, "redeeming enrollment claim code for this node");
  auto creds = redeem(bootstrap.gateway_url, code, monitor_version, std::nullopt);
  if (!creds) return std::unexpected(creds.error());
  // Storing comes before returning, so a caller that receives new credentials knows they have been
  // written. If the write fails, the call returns the error in their place.
  if (auto stored = store(bootstrap.credentials_path, *creds); !stored) return std::unexpected(stored.error());
  // The log fields carry the ids only, keeping the API key out of the log.
  log::info(kTarget, "enrolled with the CRM and persisted credentials",
            {log::field("site_id", creds->site_id), log::field("monitor_id", creds->monitor_id)});
  return std::optional<EnrolledCredentials>(std::move(*creds));
}

}  // namespace quenvor_crm_monitor::enrollment
