// The pages' markup (golden texts for the layout, a list and a form with its banner), the
// managed-profile card's offered actions as a table of cases, the deploy checks and the audit
// filter.
#include <gtest/gtest.h>

#include <string>

#include "quenvor_base/json.hpp"
#include "quenvor_crm_dashboard/components.hpp"
#include "quenvor_crm_dashboard/read_models.hpp"
#include "quenvor_crm_dashboard/view_models.hpp"

namespace {

namespace c = quenvor_crm_dashboard::components;
namespace rm = quenvor_crm_dashboard::read_models;
namespace model = quenvor_crm_dashboard::model;
namespace deployments = quenvor_crm_shared::deployments;
namespace models = quenvor_crm_shared::models;
using quenvor_crm_dashboard::RouteKind;
using State = deployments::ManagedProfileActivationState;

// Runs a page component against a fresh string and returns what it wrote. The callbacks take the
// writer as auto&, so a test never has to spell its type. Each call has its own buffer, so two
// renders in one test cannot mix.
template <class F>
std::string render(F&& f) {
  std::string out;
  quenvor_crm_dashboard::html::Writer w(out);
  f(w);
  return out;
}

// Counts matches by restarting the search one character after each hit, so overlapping matches
// count too: "aa" in "aaa" gives 2. An empty needle would match at every position, including the
// end, so callers pass real text.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The first half compares the complete navigation for an admin, so a change to any attribute, link
// or their order fails it. The second half looks only at what changes with the role, which leaves
// the golden text as the single place to edit when the layout changes.
TEST(Layout, NavigationForAnAdminAndTheUsersLinkOnlyForExactlyAdmin) {
  auto page =
      render([](auto& w) { c::nav_layout(w, RouteKind::Sites, "admin", [](auto& body) { body.text("<page>"); }); });
  // The callback writes "<page>" through text() and the expected string ends with the escaped
  // form, so this also pins that body text is escaped inside main. Only the Sites link carries
  // "active", because the route passed in is Sites. Some links end in a bare "?" and others do
  // not; the comparison is exact, so that difference has to be kept.
  EXPECT_EQ(page,
            "<div id=\"dashboard-layout\"><nav><div class=\"logo-container\"><div class=\"logo-icon\"></div>"
            "<div class=\"logo-text\">QuenVOR</div></div>"
            "<a class=\"nav-link\" href=\"/\">Dashboard</a>"
            "<a class=\"nav-link\" href=\"/customers\">Customers</a>"
            "<a class=\"nav-link active\" href=\"/sites?\">Sites</a>"
            "<a class=\"nav-link\" href=\"/monitors\">Monitors</a>"
            "<a class=\"nav-link\" href=\"/audit?\">Audit</a>"
            "<a class=\"nav-link\" href=\"/users?\">Users</a>"
            "<div style=\"flex: 1;\"></div><form method=\"POST\" action=\"/api/auth/logout\" style=\"margin: 0;\">"
            "<button type=\"submit\" class=\"nav-link\" style=\"background: none; border: none; cursor: pointer;\">"
            "Logout</button></form></nav><main><div class=\"bg-glow\"></div>&lt;page&gt;</main></div>");
  // The last three values are near misses: another letter case, an empty role and a trailing
  // space. They show that the role is neither trimmed nor case-folded before the comparison with
  // "admin".
  for (std::string role : {"maintainer", "viewer", "Admin", "", "admin "}) {
    auto other = render([&](auto& w) { c::nav_layout(w, RouteKind::Home, role, [](auto&) {}); });
    EXPECT_EQ(other.find(">Users</a>"), std::string::npos) << role;
    // The needle leaves out the closing quote on purpose: it then matches both class="nav-link"
    // and class="nav-link active". With the quote included, the link of the current route would be
    // missed and the count would drop to 5.
    EXPECT_EQ(occurrences(other, "class=\"nav-link"), 6u) << role;  // five links and the logout button
  }
}

// One user has every shown field filled with characters that need escaping, the other leaves the
// display name unset. Together they cover the escaped path and the placeholder path of the same
// card.
TEST(Users, ListOfCardsWithEscapedValuesAndPlaceholders) {
  models::User named;
  named.id = 7;
  named.email = "a<b>@x.test";
  named.display_name = "Ann & Bob";
  named.role = "admin";
  // No display name is set here, which is what produces "Name: N/A" further down. The first user
  // never sets active and still shows "Active: true", so the model's default is true and only this
  // user has to override it.
  models::User unnamed;
  unnamed.id = 8;
  unnamed.email = "c@x.test";
  unnamed.role = "viewer";
  unnamed.active = false;
  auto page = render([&](auto& w) { c::users_page(w, {named, unnamed}, std::nullopt); });
  EXPECT_EQ(page.find("form-error"), std::string::npos);
  // The email appears three times in a card: as the title and as the hidden field of both forms.
  // The forms identify the user by that email and not by the id, so the escaping has to hold in
  // attribute values as well as in text.
  const std::string card =
      "<div class=\"card\" data-key=\"7\"><h2 class=\"card-title\">a&lt;b&gt;@x.test</h2>"
      "<div class=\"card-content\"><div>Name: Ann &amp; Bob</div><div>Role: admin</div><div>Active: true</div></div>"
      "<div class=\"card-actions\" style=\"margin-top: 10px; display: flex; gap: 8px;\">"
      "<form method=\"POST\" action=\"/api/users/role\" style=\"display: flex; gap: 6px;\">"
      "<input type=\"hidden\" name=\"email\" value=\"a&lt;b&gt;@x.test\">"
      "<select name=\"role\" class=\"form-control\"><option value=\"viewer\">viewer</option>"
      "<option value=\"maintainer\">maintainer</option><option value=\"admin\" selected>admin</option></select>"
      "<button type=\"submit\" class=\"btn btn-secondary\">Set role</button></form>"
      "<form method=\"POST\" action=\"/api/users/deactivate\"><input type=\"hidden\" name=\"email\" "
      "value=\"a&lt;b&gt;@x.test\"><button type=\"submit\" class=\"btn btn-danger\">Deactivate</button></form>"
      "</div></div>";
  // The card is searched for inside the page and not compared with all of it, so the add form and
  // the page header can change without touching this text. The page is printed on failure because
  // a failed find says nothing about where the two differ.
  EXPECT_NE(page.find(card), std::string::npos) << page;
  EXPECT_NE(page.find("<div>Name: N/A</div><div>Role: viewer</div><div>Active: false</div>"), std::string::npos);
  // The add form starts at the first role; each card's select at the user's own role, so
  // "Set role" pressed without a choice keeps it (a role outside the three selects none).
  EXPECT_NE(page.find("class=\"form-control\"><option value=\"viewer\">viewer</option>"
                      "<option value=\"maintainer\">maintainer</option><option value=\"admin\">admin</option>"
                      "</select></div><button type=\"submit\" class=\"btn btn-primary\">Add user</button>"),
            std::string::npos);
  for (std::string role : {"viewer", "maintainer", "admin", "Admin"}) {
    models::User u = unnamed;
    u.role = role;
    auto one = render([&](auto& w) { c::users_page(w, {u}, std::nullopt); });
    // Cuts the page from the first card to its end. The add form comes earlier and has a role
    // select of its own, so without the cut its options would be mixed up with the card's. With
    // one user there is just one card in the rest.
    auto own = one.substr(one.find("<div class=\"card\""));
    // "Admin" differs from the option only in case and must select nothing, hence 0. The other
    // three roles must mark exactly one option, and the check after it makes sure that it is the
    // right one.
    EXPECT_EQ(occurrences(own, " selected>"), role == "Admin" ? 0u : 1u) << role;
    if (role != "Admin") { EXPECT_NE(own.find("<option value=\"" + role + "\" selected>"), std::string::npos) << role; }
    // Equal counts for the whole page and for the card mean that no "selected" lies outside the
    // card, so the add form never takes over a listed user's role.
    EXPECT_EQ(occurrences(one, " selected>"), occurrences(own, " selected>")) << role;
  }

  // An error code goes in and a readable sentence comes out. The needle starts at the tail of the
  // banner's style attribute and runs into the "Add user" heading, so it pins the banner's text
  // and its place directly above the form without repeating the colours.
  auto refused = render([&](auto& w) { c::users_page(w, {}, std::string("last_active_admin")); });
  EXPECT_NE(refused.find("margin-bottom: 1rem;\">Cannot remove or downgrade the last active admin.</div>"
                         "<h2 class=\"card-title\">Add user</h2>"),
            std::string::npos)
      << refused;
  // With no users the grid element is still written, just empty, so the page keeps its structure.
  EXPECT_NE(refused.find("<div class=\"card-grid\"></div>"), std::string::npos);
}

TEST(Forms, EditDeviceWithItsBannerAndSelectedType) {
  models::Device d;
  d.id = 12;
  // The device's own site id is 9 while the page is rendered for site 3. The different numbers
  // show which one is used: the Back link and the hidden site_id field both take the 3 from the
  // argument, and the 9 appears nowhere in the expected page.
  d.site_id = 9;
  d.name = "Inv \"1\"";
  d.type = "battery";
  d.serial = "S-1";
  auto page = render([&](auto& w) { c::edit_device(w, 3, d, std::string("not_found")); });
  // Model, vendor, firmware and role are never set on the device, and each gives an empty value
  // attribute, not a placeholder word such as "N/A". That matters in a form, because whatever
  // stands in the value is sent back when it is saved. The quotes in the name become &quot;,
  // otherwise they would end the attribute early.
  EXPECT_EQ(page,
            "<div class=\"page-container\"><div class=\"page-header\"><h1 class=\"page-title\">Edit Device</h1>"
            "<a class=\"btn btn-secondary\" href=\"/sites/3/devices\">Back</a></div><div class=\"form-container\">"
            "<div class=\"form-error\" style=\"background: #3d1418; border: 1px solid #f85149; color: #ffb4ab; "
            "padding: 0.6rem 0.85rem; border-radius: 6px; margin-bottom: 1rem;\">That record no longer exists.</div>"
            "<form method=\"POST\" action=\"/api/devices/update\">"
            "<input type=\"hidden\" name=\"id\" value=\"12\"><input type=\"hidden\" name=\"site_id\" value=\"3\">"
            "<div class=\"form-group\"><label for=\"name\">Name</label><input id=\"name\" type=\"text\" name=\"name\" "
            "class=\"form-control\" required value=\"Inv &quot;1&quot;\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"type_\">Device Type</label>"
            "<select id=\"type_\" name=\"type_\" class=\"form-control\"><option value=\"inverter\">inverter</option>"
            "<option value=\"gateway\">gateway</option><option value=\"battery\" selected>battery</option>"
            "<option value=\"controller\">controller</option><option value=\"meter\">meter</option>"
            "<option value=\"sensor\">sensor</option><option value=\"other\">other</option></select></div>"
            "<div class=\"form-group\"><label for=\"serial\">Serial Number</label><input id=\"serial\" type=\"text\" "
            "name=\"serial\" class=\"form-control\" value=\"S-1\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"model\">Model</label><input id=\"model\" type=\"text\" "
            "name=\"model\" class=\"form-control\" value=\"\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"vendor\">Vendor</label><input id=\"vendor\" type=\"text\" "
            "name=\"vendor\" class=\"form-control\" value=\"\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"firmware\">Firmware</label><input id=\"firmware\" type=\"text\" "
            "name=\"firmware\" class=\"form-control\" value=\"\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"role\">Role</label><input id=\"role\" type=\"text\" "
            "name=\"role\" class=\"form-control\" value=\"\" placeholder=\"\"></div>"
            "<button type=\"submit\" class=\"btn btn-primary\">Save Device</button></form></div></div>");
  // A type in another letter case selects nothing; no error, no banner element.
  d.type = "Battery";
  auto plain = render([&](auto& w) { c::edit_device(w, 3, d, std::nullopt); });
  // The needle has a leading space and no closing bracket, so it finds the attribute on any option
  // of the page. With none selected, a browser falls back to showing the first option of the list,
  // "inverter".
  EXPECT_EQ(plain.find(" selected"), std::string::npos);
  EXPECT_EQ(plain.find("form-error"), std::string::npos);
}

TEST(Forms, InputStepAndSiteExportLimitText) {
  // The field description is filled by position: "L" is the label, "n" the name, then the input
  // type and the required flag, with the step as the last member. Members inserted in the middle
  // would shift these values.
  auto with_step = render([](auto& w) { c::form_input(w, {"L", "n", "number", false, "", "", "0.1"}); });
  EXPECT_NE(with_step.find("value=\"\" placeholder=\"\" step=\"0.1\">"), std::string::npos);
  // A missing number is written as "0", so an unset limit and a limit of zero look the same in the
  // form. The other values show that whole numbers get no decimal point and fractions keep only
  // the digits they need. All of them are exact in binary floating point, so no rounding error can
  // show up in the text.
  EXPECT_EQ(c::float_text(std::nullopt), "0");
  EXPECT_EQ(c::float_text(6000.0f), "6000");
  EXPECT_EQ(c::float_text(0.5f), "0.5");
  EXPECT_EQ(c::float_text(2500.5f), "2500.5");
}

TEST(Pages, RevisionTomlIsTextAndDiffValuesAreCompactJson) {
  deployments::ProfileRevisionDetail rev;
  rev.revision.revision_ordinal = 3;
  // The text mixes a newline, a tab, quotes, a tag and an ampersand. The expected page escapes the
  // markup characters but leaves the whitespace as it is, because pre displays it literally and
  // the profile must be readable line by line.
  rev.profile_toml = "[a]\n\tb = \"<script>&\"\n";
  auto page = render([&](auto& w) { c::profile_revision_detail(w, 5, &rev); });
  EXPECT_NE(page.find("<pre class=\"card-content\">[a]\n\tb = &quot;&lt;script&gt;&amp;&quot;\n</pre>"),
            std::string::npos);
  EXPECT_NE(page.find(">Immutable profile revision 3</h1><a class=\"btn btn-secondary\" href=\"/sites/5\">"),
            std::string::npos);
  EXPECT_NE(page.find("<div>Approved: not approved</div>"), std::string::npos);
  // The revision is passed as a pointer, and null stands for one that could not be loaded. The
  // page is then a single message without heading or Back link, so the component has to test the
  // pointer before reading any field.
  EXPECT_EQ(render([](auto& w) { c::profile_revision_detail(w, 5, nullptr); }),
            "<div class=\"page-container\">Profile revision unavailable.</div>");
  // An absent value and an explicit JSON null both read "unset", so a diff shows no difference
  // between a key that is missing and one that is null.
  EXPECT_EQ(c::diff_value(std::nullopt), "unset");
  EXPECT_EQ(c::diff_value(quenvor_base::json::Value(nullptr)), "unset");
  // The source has spaces after the colon and the comma, and the expected text has none, so the
  // value is written anew and not copied from the input. The escaped quote inside "x\"y" must
  // survive that round trip. The parse result is dereferenced unchecked, so the literal has to
  // stay valid JSON.
  EXPECT_EQ(c::diff_value(*quenvor_base::json::parse(R"({"a": [1, "x\"y"]})")), R"({"a":[1,"x\"y"]})");
}

// ---- The managed-profile card ----------------------------------------------------------

deployments::ProfileRevision revision(int ordinal, bool approved = true) {
  deployments::ProfileRevision r;
  // Id and hash both follow from the ordinal: revision 3 has the id "rev-3" and a hash of 64
  // characters '3'. Tests rely on this to build a projection that matches a revision, or one that
  // deliberately does not.
  r.id = "rev-" + std::to_string(ordinal);
  r.revision_ordinal = static_cast<std::uint64_t>(ordinal);
  // The hash character is '0' plus the ordinal, which is a digit only for ordinals 0 to 9. Larger
  // ones would give other characters, so the tests stay within single digits.
  r.profile_sha256 = std::string(64, static_cast<char>('0' + ordinal));
  if (approved) r.approved_at = "2026-01-01T00:00:00Z";
  return r;
}

// State, revision id and hash are independent arguments and are not checked against each other.
// The cases need that freedom, for instance an active state without an id or a bootstrap state
// with a real hash. Site 4 and monitor 11 are fixed, and the deployment plan test expects that 11
// back.
deployments::ManagedNodeDeploymentProjection projection(State state, std::optional<std::string> id,
                                                        std::optional<std::string> hash) {
  deployments::ManagedNodeDeploymentProjection p;
  p.site_id = 4;
  p.monitor_id = 11;
  p.active.state = state;
  p.active.profile_revision_id = std::move(id);
  p.active.profile_sha256 = std::move(hash);
  return p;
}

// The starting point that the card tests vary: approved revisions 5, 3 and 1 with 3 active and a
// matching hash. One revision lies above the active one and one below, so a single render can show
// an upgrade, the active revision itself and a downgrade. The entitlement has no end date unless a
// test sets one.
rm::ManagedProfileSiteData card_data(std::string role, bool entitled) {
  rm::ManagedProfileSiteData d;
  d.revisions = {revision(5), revision(3), revision(1)};
  d.actor_role = std::move(role);
  deployments::ManagedDeploymentEntitlement e;
  e.enabled = entitled;
  d.entitlement = e;
  d.projection = projection(State::Active, "rev-3", std::string(64, '3'));
  return d;
}

// The actions offered on each revision card, in order: "V" view, "D" diff, "U" upgrade,
// "W" downgrade, "I" initial deployment; cards separated by "|"; then "+note" when the closing
// note shows.
std::string offered(const rm::ManagedProfileSiteData& d) {
  // Every case is rendered for site 4 at time 1000, in Unix seconds. A fixed time keeps the expiry
  // cases independent of the clock.
  auto page = render([&](auto& w) { c::managed_profile_card(w, d, 4, 1000); });
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while ((pos = page.find("<h3>Revision ", pos)) != std::string::npos) {
    // A card reaches from its heading to the next h3 of any kind, not just the next revision, so
    // links in a later section are not credited to the last revision. If no h3 follows, end is
    // npos, the length becomes huge and substr stops at the end of the page.
    auto end = page.find("<h3>", pos + 1);
    auto card = page.substr(pos, end - pos);
    if (!first) out += "|";
    first = false;
    if (card.find(">View exact immutable profile<") != std::string::npos) out += "V";
    if (card.find(">Server diff<") != std::string::npos) out += "D";
    if (card.find(">Upgrade<") != std::string::npos) out += "U";
    if (card.find(">Downgrade<") != std::string::npos) out += "W";
    if (card.find(">Initial deployment<") != std::string::npos) out += "I";
    // Continues from the heading that closed this card. When there was none, pos becomes npos, the
    // next find fails at once and the loop ends.
    pos = end;
  }
  if (page.find("require administrator access") != std::string::npos) out += "+note";
  return out;
}

TEST(ManagedProfileCard, ActionsOfferedByTheDeploymentRules) {
  // Each case holds complete card data and the expected action string. In "VDU|V|VDW" revision 5
  // offers view, diff and upgrade, the active revision 3 offers only view, and revision 1 offers
  // view, diff and downgrade.
  struct Case {
    const char* name;
    rm::ManagedProfileSiteData data;
    std::string expected;
  };
  auto maintainer = card_data("maintainer", true);
  auto disabled = card_data("admin", false);
  auto expired = card_data("admin", true);
  // The window ends one second after the epoch, and the card is rendered at second 1000, so the
  // entitlement is over although its enabled flag is still true. The expected result is the same
  // as for a disabled entitlement.
  expired.entitlement->valid_until = "1970-01-01T00:00:01Z";
  auto unapproved = card_data("admin", true);
  // Index 0 is revision 5, the only upgrade candidate. Losing its approval removes just its
  // button: the diff link stays, and revision 1 keeps its downgrade.
  unapproved.revisions[0].approved_at.reset();
  auto hash_mismatch = card_data("admin", true);
  // Revision 3 has a hash of threes, so an active hash of nines contradicts the revision list. The
  // card then trusts no comparison with the active revision: diff links and buttons disappear from
  // all cards and only the views remain.
  hash_mismatch.projection->active.profile_sha256 = std::string(64, '9');
  auto bootstrap = card_data("admin", true);
  // Nothing is active yet, so there is no revision to compare with. Each approved revision is
  // offered as an initial deployment, and no diff link appears.
  bootstrap.projection = projection(State::Bootstrap, std::nullopt, std::string(rm::kNoActiveProfileHash));
  auto bootstrap_bad_hash = bootstrap;
  // One character shorter than the other hashes here. It shows that the bootstrap hash is compared
  // in full, and that a bootstrap state alone is not enough to offer a deployment.
  bootstrap_bad_hash.projection->active.profile_sha256 = std::string(63, '0');
  auto no_projection = card_data("admin", true);
  no_projection.projection.reset();
  no_projection.projection_error = "site has ambiguous enabled managed monitors";
  auto no_entitlement = card_data("admin", true);
  no_entitlement.entitlement.reset();
  // The closing note goes with refusals that come from the actor or the entitlement: a maintainer,
  // or an entitlement that is disabled, ended or absent. When the projection or an approval is the
  // obstacle, buttons are missing too but the note is not expected, since administrator access
  // would not help.
  std::vector<Case> cases = {
      {"admin, active revision 3", card_data("admin", true), "VDU|V|VDW"},
      {"maintainer: diff links stay, no view links or buttons", maintainer, "D||D+note"},
      {"disabled entitlement", disabled, "VD|V|VD+note"},
      {"entitlement window ended", expired, "VD|V|VD+note"},
      {"no entitlement record", no_entitlement, "VD|V|VD+note"},
      {"unapproved revision 5", unapproved, "VD|V|VDW"},
      {"active hash differs from the revision's", hash_mismatch, "V|V|V"},
      {"bootstrap with the no-active hash", bootstrap, "VI|VI|VI"},
      {"bootstrap with another hash", bootstrap_bad_hash, "V|V|V"},
      {"projection unavailable", no_projection, "V|V|V"},
  };
  for (const auto& k : cases) EXPECT_EQ(offered(k.data), k.expected) << k.name;
}

TEST(ManagedProfileCard, StatusBadgesIntentsAndCancelButton) {
  auto d = card_data("admin", true);
  d.projection->staged_only = deployments::ManagedStagedProfileProjection{"i0", 1, "rev-5", std::string(64, '5')};
  deployments::DeploymentIntentSummary live;
  live.id = "i/1?x";
  live.profile_revision_id = "rev-5";
  live.latest_event = "issued";
  live.expires_at_unix = 1000;  // the render second itself still counts
  // The next two intents are copies of the live one with a single obstacle each: this one is past
  // its expiry, and the rolling one has the wrong latest event while its expiry is still 1000. If
  // a cancel button appears for either, the cause is clear.
  auto expired = live;
  expired.id = "i2";
  expired.expires_at_unix = 999;
  auto rolling = live;
  rolling.id = "i3";
  rolling.latest_event = "rolling_back";
  rolling.direction = deployments::DeploymentDirection::Downgrade;
  d.intents = {live, expired, rolling};
  deployments::ProfileDeploymentEvent ev;
  ev.event_id = "e1";
  // An event type outside the known set must still be shown, wrapped as "unknown (weird)", and not
  // dropped. The failure code gets its own line below it.
  ev.event_type = "weird";
  ev.source = "node";
  ev.created_at = "T";
  ev.failure_code = "hash_mismatch";
  d.events = {ev};
  auto page = render([&](auto& w) { c::managed_profile_card(w, d, 4, 1000); });
  // The staged revision has its own badge with another colour and the words "not active", placed
  // after the active one. Both have to show at once, because a staged profile does not replace the
  // running one.
  EXPECT_NE(
      page.find("<div>Entitlement: <strong>active</strong></div><div>Access: admin</div>"
                "<div class=\"status-badge\" style=\"background-color: #3fb950; margin: 0.4rem 0.5rem 0.4rem 0;\">"
                "Active revision rev-3</div>"
                "<div class=\"status-badge\" style=\"background-color: #d29922; margin: 0.4rem 0.5rem 0.4rem 0;\">"
                "Staged only revision rev-5 (not active)</div>"),
      std::string::npos)
      << page;
  // Exactly one of the three intents may be cancelled. At time 1000 the live one has not passed
  // its limit of 1000, the second with 999 has, and the third is already rolling back.
  EXPECT_EQ(occurrences(page, ">Cancel pending deployment<"), 1u);
  EXPECT_NE(page.find("action=\"/api/sites/4/profile-deployment/i/1?x/cancel\""), std::string::npos);
  EXPECT_NE(page.find("<strong>rolling back</strong><span> \u2014 Downgrade revision rev-5</span>"), std::string::npos);
  EXPECT_NE(page.find("<strong>unknown (weird)</strong><span> \u2014 T / node</span><div>Failure: hash_mismatch</div>"),
            std::string::npos);

  // Default data with neither projection, entitlement, revisions nor intents. Each section must
  // have its own replacement text, and the stored projection error is shown under the grey badge.
  rm::ManagedProfileSiteData empty;
  empty.actor_role = "viewer";
  empty.projection_error = "not found";
  auto bare = render([&](auto& w) { c::managed_profile_card(w, empty, 4, 1000); });
  EXPECT_NE(
      bare.find("<div class=\"status-badge\" style=\"background-color: #8b949e; margin: 0.4rem 0.5rem 0.4rem 0;\">"
                "Deployment actions unavailable</div><div>not found</div>"),
      std::string::npos);
  EXPECT_NE(bare.find("No immutable profile revisions."), std::string::npos);
  EXPECT_NE(bare.find("No deployment intents."), std::string::npos);
  // No form at all means no button that posts anything, neither a deployment nor a cancel, for a
  // viewer without data.
  EXPECT_EQ(bare.find("<form"), std::string::npos);
}

// ---- The deploy checks -----------------------------------------------------------------

TEST(DeploymentPlan, ChecksInOrderAndTheDirection) {
  // Newest first, and revision 2 is the only one without approval. The tests name targets by id,
  // so "rev-9" is absent from the list and "rev-2" is present but refused.
  const std::vector<deployments::ProfileRevision> revs = {revision(7), revision(5), revision(3), revision(2, false)};
  const auto active5 = projection(State::Active, "rev-5", std::string(64, '5'));
  const auto zero = std::string(rm::kNoActiveProfileHash);
  struct Case {
    const char* name;
    std::vector<deployments::ProfileRevision> revisions;
    deployments::ManagedNodeDeploymentProjection projection;
    std::string target;
    // Holds one of three things: an error code, an error message or, when the plan succeeds, the
    // direction. Several refusals are named by their message, so the loop accepts a match on
    // either part of the error.
    std::string code_or_direction;
  };
  // The order of the checks is pinned by rows that break two rules at once: the first has a
  // missing target and an unknown state, and the third has an unapproved target at an unmanaged
  // site. The target's existence is reported first, then its approval, then the state of the
  // projection. Reordering the checks would change which error a user sees.
  std::vector<Case> cases = {
      {"unknown target, inconsistent projection", revs, projection(State::Unknown, {}, {}), "rev-9",
       "profile_revision_not_found"},
      {"empty list", {}, active5, "rev-7", "profile_revision_not_found"},
      {"unapproved before unmanaged", revs, projection(State::Unmanaged, {}, {}), "rev-2",
       "profile_revision_not_approved"},
      {"unmanaged", revs, projection(State::Unmanaged, {}, {}), "rev-7", "managed_profile_baseline_unavailable"},
      {"active without id", revs, projection(State::Active, {}, std::string(64, '5')), "rev-7",
       "active projection has no revision id"},
      {"no hash", revs, projection(State::Active, "rev-5", {}), "rev-7",
       "managed active projection has no profile hash"},
      {"bootstrap, real hash", revs, projection(State::Bootstrap, {}, std::string(64, '5')), "rev-7",
       "bootstrap projection does not use the no-active hash"},
      {"bootstrap, 63 zeros", revs, projection(State::Bootstrap, {}, std::string(63, '0')), "rev-7",
       "bootstrap projection does not use the no-active hash"},
      {"active hash differs", revs, projection(State::Active, "rev-5", std::string(64, '7')), "rev-7",
       "active projection does not match site revision metadata"},
      {"target is active", revs, active5, "rev-5", "managed_profile_target_is_active"},
      {"upgrade", revs, active5, "rev-7", "upgrade"},
      {"downgrade", revs, active5, "rev-3", "downgrade"},
      {"bootstrap with a stray revision id", revs, projection(State::Bootstrap, "rev-5", zero), "rev-3", "upgrade"},
  };
  for (const auto& k : cases) {
    auto plan = rm::plan_profile_deployment(k.revisions, k.projection, k.target);
    // A failed plan has no value, so this branch reads the error and leaves the iteration before
    // anything dereferences the plan. The status is 404 only when the target revision is not in
    // the list; every other refusal is a conflict with the current state and gives 409.
    if (!plan) {
      const auto& e = plan.error();
      EXPECT_TRUE(e.code == k.code_or_direction || e.message == k.code_or_direction) << k.name << ": " << e.code;
      EXPECT_EQ(e.status, e.code == "profile_revision_not_found" ? 404 : 409) << k.name;
      continue;
    }
    // The direction is compared in its JSON form, which includes the quotes, so the name used in
    // serialized data is pinned and not just the enum value. A row that expects an error but gets
    // a plan fails here too, since no direction is spelled like an error code.
    EXPECT_EQ(quenvor_base::json::to_string(plan->direction), "\"" + k.code_or_direction + "\"") << k.name;
    EXPECT_EQ(plan->monitor_id, 11) << k.name;
    EXPECT_EQ(plan->target_revision_id, k.target) << k.name;
    // In bootstrap the plan must expect no active revision, even in the row that supplies a stray
    // "rev-5". That row also targets revision 3, below 5, and still counts as an upgrade, so the
    // stray id has no influence on the direction either.
    if (k.projection.active.state == State::Bootstrap) {
      EXPECT_FALSE(plan->expected_active_revision_id) << k.name;
      EXPECT_EQ(plan->expected_active_profile_sha256, zero);
    } else {
      // Both successful rows with an active state start from revision 5, so the expected id and
      // hash can be constants. They carry the state the plan was computed against.
      EXPECT_EQ(plan->expected_active_revision_id, "rev-5") << k.name;
      EXPECT_EQ(plan->expected_active_profile_sha256, std::string(64, '5'));
    }
  }
}

// ---- The audit filter ------------------------------------------------------------------

TEST(AuditFilter, LocalFiltersAsTheAuditPageAppliesThem) {
  auto row = [](std::int64_t id, std::string created, std::string actor, std::string action, std::string type) {
    // The type is copied into its field and not moved like the other strings, because the
    // following initializer reads it again to build "site #1". Braced initializers run from left
    // to right, so a move would leave only " #1".
    return model::AuditLogRow{id, std::move(created), std::move(actor), std::move(action), type, type + " #1", ""};
  };
  // The third row's date stops at the month, too short for a full day. It stands for a row whose
  // date cannot be read and is the reason for the last two expectations.
  const std::vector<model::AuditLogRow> rows = {
      row(1, "2021-05-01T10:00:00Z", "Ann@X.test", "customer.update", "customer"),
      row(2, "2021-05-31T23:00:00Z", "bob@x.test", "site.create", "site"),
      row(3, "2021-05", "bob@x.test", "site.delete", "site"),
  };
  // Joins the ids of the remaining rows in result order, so "23" means rows 2 and 3 in that order.
  // The ids have one digit each, which keeps the joined text unambiguous.
  auto ids = [&](std::string_view type, std::string_view actor, std::string_view action, std::string_view from,
                 std::string_view to) {
    std::string out;
    for (const auto& r : model::filter_audit_rows(rows, type, actor, action, from, to)) out += std::to_string(r.id);
    return out;
  };
  EXPECT_EQ(ids("", "", "", "", ""), "123");
  // The resource type must match exactly: the two calls after this one differ only in case or in
  // surrounding spaces and find nothing. The actor and action filters are looser, ignoring case
  // and matching a part of the text; for the actor, surrounding spaces are dropped as well.
  EXPECT_EQ(ids("site", "", "", "", ""), "23");
  EXPECT_EQ(ids("Site", "", "", "", ""), "");
  EXPECT_EQ(ids(" site ", "", "", "", ""), "");
  EXPECT_EQ(ids("", "  ANN ", "", "", ""), "1");
  EXPECT_EQ(ids("", "", "SITE.", "", ""), "23");
  // Both limits are the same day and the row from 10:00 on that day is kept, so both ends are
  // inclusive and compare days, not times. In the last call the limit carries 12:00 and still
  // keeps a row from 23:00, because only the date part counts.
  EXPECT_EQ(ids("", "", "", "2021-05-01", "2021-05-01"), "1");
  EXPECT_EQ(ids("", "", "", "2021-05-02", ""), "2");          // the short date is empty: dropped by from
  EXPECT_EQ(ids("", "", "", "", "2021-05-31T12:00"), "123");  // and kept by to
}

TEST(AuditPage, CountFormValuesAndEmptyResult) {
  c::AuditFilters f;
  f.resource_type = "site";
  // The spaces and brackets must come back in the input as typed, escaped but not trimmed.
  // Trimming belongs to the matching, and the form repeats what the user entered.
  f.actor = " <x> ";
  auto page = render([&](auto& w) { c::audit_page(w, {}, f, std::nullopt); });
  EXPECT_NE(page.find("<option value=\"\">All</option><option value=\"customer\">customer</option>"
                      "<option value=\"site\" selected>site</option>"),
            std::string::npos);
  EXPECT_NE(page.find("placeholder=\"email contains\" value=\" &lt;x&gt; \""), std::string::npos);
  EXPECT_NE(page.find(">0 event(s)</div><div class=\"card-content\">No audit events match the current filters.</div>"),
            std::string::npos);
  // The last field is the finished text of the change, shown as it is apart from escaping. This
  // render uses default filters, so "All" is the selected type, whereas the render above had
  // selected "site".
  model::AuditLogRow r{9, "2026-01-01T00:00:00Z", "a@x", "site.update", "site", "site #4", "{} -> {\"a\":1}"};
  auto one = render([&](auto& w) { c::audit_page(w, {r}, {}, std::nullopt); });
  EXPECT_NE(one.find(">1 event(s)<"), std::string::npos);
  EXPECT_NE(one.find("<div class=\"audit-changes\">{} -&gt; {&quot;a&quot;:1}</div>"), std::string::npos);
  EXPECT_NE(one.find("<option value=\"\" selected>All</option>"), std::string::npos);

  // A failed load shows its banner, not an empty log; the filter form stays.
  auto failed = render([&](auto& w) { c::audit_page(w, {}, f, std::string("forbidden")); });
  EXPECT_EQ(failed.find("event(s)"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("No audit events match"), std::string::npos);
  // The banner directly follows the form, and the next check has the banner's text followed by two
  // closing tags, so nothing is written in place of the list. A failed load cannot be mistaken for
  // an empty log that way.
  EXPECT_NE(failed.find("</form><div class=\"form-error\""), std::string::npos) << failed;
  EXPECT_NE(failed.find(">You do not have permission to perform this action.</div></div>"), std::string::npos);
  EXPECT_NE(failed.find("placeholder=\"email contains\" value=\" &lt;x&gt; \""), std::string::npos);
}

}  // namespace

namespace {

models::Site make_site(std::int64_t id, std::int64_t customer, std::string name) {
  models::Site s;
  s.id = id;
  s.customer_id = customer;
  s.name = std::move(name);
  s.install_kind = "hybrid";
  return s;
}

// Only the fields that the status display depends on are parameters. Versions, last contact and
// capabilities stay unset, so a test that does not fill them sees "n/a" or "never" for them.
models::Monitor make_monitor(std::int64_t id, std::int64_t site, std::string status, bool enabled = true) {
  models::Monitor m;
  m.id = id;
  m.site_id = site;
  m.name = "M" + std::to_string(id);
  m.status = std::move(status);
  m.enabled = enabled;
  return m;
}

// Finds the status dot by its title first and takes the first colour after it, because monitor
// badges use the same style property. 18 is the length of "background-color: " and 7 that of a
// colour such as "#3fb950". Only the first site on the page is read, so a test with several sites
// checks the first one.
std::string dot_of(const std::string& page) {
  auto at = page.find("background-color: ", page.find("title=\"Monitor Status\""));
  return page.substr(at + 18, 7);
}

}  // namespace

TEST(SitesPage, CardWithMonitorsTelemetryAndActions) {
  c::SitesPageData data;
  data.sites = {make_site(4, 2, "Roof <A>")};
  data.sites[0].address = "Main & 1";
  auto online = make_monitor(8, 4, "online");
  online.monitor_version = "0.4.1";
  online.last_seen_at = "2026-01-01T00:00:00Z";
  online.consecutive_failures = 2;
  online.capabilities = {"heartbeat_v1", "telemetry_v1"};
  auto disabled = make_monitor(9, 4, "offline", false);
  // Monitor 10 belongs to site 5, which is not on the page. The golden text has no row for it, so
  // monitors are matched to cards by site id.
  data.monitors = {online, disabled, make_monitor(10, 5, "online")};
  model::SiteTelemetrySummary first;
  first.site_id = 4;
  first.observed_at = "2026-01-01T00:01:00Z";
  // 55.25 and the -1200.5 below are exact in binary, so each lies precisely halfway between two
  // printed values. The expected texts are 55.2% and -1200 W, the even neighbour in both cases.
  // Rounding halves away from zero would give 55.3 and -1201 and fail the golden text.
  first.battery_soc_percent = 55.25f;
  first.grid_power_w = -1200.5f;
  first.export_control_state = "violation";
  first.export_control_margin_w = -300.0f;
  // A second summary for the same site, differing only in its time. The expected page shows the
  // first one's time and never "later", so the first summary in the list wins and the caller's
  // order matters.
  model::SiteTelemetrySummary second = first;
  second.observed_at = "later";
  data.summaries = {first, second};
  auto page = render([&](auto& w) { c::sites_page(w, data, std::nullopt, std::nullopt); });
  // The link around the upper part of the card closes before the monitor section starts. HTML does
  // not allow forms and buttons inside a link, so the monitor actions and the card actions have to
  // stay outside it. Monitor 9 has the status "offline" but is disabled, so its badge says
  // "disabled" in grey and its second button offers Enable.
  EXPECT_EQ(
      page,
      "<div class=\"page-container\"><div class=\"page-header\"><h1 class=\"page-title\">All Sites</h1>"
      "<div class=\"view-switch\"><a class=\"btn btn-primary\" href=\"/sites?\">Cards</a>"
      "<a class=\"btn btn-secondary\" href=\"/sites?view=table\">Table</a></div>"
      "<a class=\"btn btn-primary\" href=\"/sites/new?\">+ Add Site</a></div>"
      "<div class=\"card-grid\"><div class=\"card\" data-key=\"4\">"
      "<a href=\"/sites/4/devices\" style=\"text-decoration: none; color: inherit; display: block;\">"
      "<div style=\"display: flex; justify-content: space-between; align-items: center;\">"
      "<h2 class=\"card-title\">Roof &lt;A&gt;</h2><div title=\"Monitor Status\" style=\"width: 12px; height: 12px; "
      "border-radius: 50%; background-color: #3fb950; box-shadow: 0 0 8px #3fb950;\"></div></div>"
      "<div class=\"card-content\"><div>Type: hybrid</div><div>Address: Main &amp; 1</div>"
      "<div style=\"margin-top: 1rem; padding-top: 0.75rem; border-top: 1px solid var(--border);\">"
      "<div>Battery SOC: 55.2%</div><div>Grid power: -1200 W</div><div>Export limit: n/a</div>"
      "<div style=\"color: #f85149; font-weight: 600;\">Export control: violation (-300 W)</div>"
      "<div style=\"font-size: 0.8rem; color: #8b949e;\">Observed: 2026-01-01T00:01:00Z</div></div></div></a>"
      "<div class=\"monitor-section\"><div class=\"monitor-heading\">Monitors</div>"
      "<div class=\"monitor-row\" data-key=\"8\"><div class=\"monitor-row-header\"><strong>M8</strong>"
      "<span class=\"status-badge\" style=\"background-color: #3fb950;\">online</span></div>"
      "<div class=\"monitor-meta\"><div>Monitor: 0.4.1 / QuenVOR: n/a</div><div>Last seen: 2026-01-01T00:00:00Z</div>"
      "<div>Missed heartbeats: 2</div><div>Capabilities: heartbeat_v1, telemetry_v1</div></div>"
      "<div class=\"monitor-actions\"><form method=\"POST\" action=\"/api/monitors/rotate/8\"><button type=\"submit\" "
      "class=\"btn btn-secondary btn-small\">Rotate key</button></form><form method=\"POST\" "
      "action=\"/api/monitors/disable/8\"><button type=\"submit\" class=\"btn btn-danger btn-small\">Disable</button>"
      "</form></div></div>"
      "<div class=\"monitor-row\" data-key=\"9\"><div class=\"monitor-row-header\"><strong>M9</strong>"
      "<span class=\"status-badge\" style=\"background-color: #8b949e;\">disabled</span></div>"
      "<div class=\"monitor-meta\"><div>Monitor: n/a / QuenVOR: n/a</div><div>Last seen: never</div>"
      "<div>Missed heartbeats: 0</div><div>Capabilities: n/a</div></div>"
      "<div class=\"monitor-actions\"><form method=\"POST\" action=\"/api/monitors/rotate/9\"><button type=\"submit\" "
      "class=\"btn btn-secondary btn-small\">Rotate key</button></form><form method=\"POST\" "
      "action=\"/api/monitors/enable/9\"><button type=\"submit\" class=\"btn btn-primary btn-small\">Enable</button>"
      "</form></div></div>"
      "<form class=\"monitor-enroll-form\" method=\"POST\" action=\"/api/monitors/add\">"
      "<input type=\"hidden\" name=\"site_id\" value=\"4\"><input type=\"text\" name=\"name\" class=\"form-control\" "
      "placeholder=\"Monitor name\"><button type=\"submit\" class=\"btn btn-primary btn-small\">Enroll</button>"
      "</form></div>"
      "<div class=\"card-actions\" style=\"margin-top: 10px; display: flex; gap: 8px;\">"
      "<a class=\"btn btn-secondary\" href=\"/sites/4\">Details</a>"
      "<a class=\"btn btn-secondary\" href=\"/sites/4/edit?\">Edit</a>"
      "<form method=\"POST\" action=\"/api/sites/delete/4\"><button type=\"submit\" class=\"btn btn-danger\">Delete"
      "</button></form></div></div></div></div>");
}

TEST(SitesPage, StatusDotTelemetryPlaceholdersAndFilter) {
  struct Case {
    std::vector<std::string> statuses;
    std::string colour;
  };
  // One online monitor makes the dot green wherever it stands in the list; without one, an offline
  // monitor makes it red. Stale alone, no monitors at all, and the capitalized "Online", which is
  // not recognized, all give grey.
  for (const auto& k : std::vector<Case>{{{"stale", "offline"}, "#f85149"},
                                         {{"stale", "offline", "online"}, "#3fb950"},
                                         {{"stale"}, "#8b949e"},
                                         {{}, "#8b949e"},
                                         {{"Online"}, "#8b949e"}}) {
    c::SitesPageData data;
    data.sites = {make_site(1, 1, "S")};
    for (std::size_t i = 0; i < k.statuses.size(); ++i) {
      data.monitors.push_back(make_monitor(static_cast<std::int64_t>(i + 1), 1, k.statuses[i]));
    }
    auto page = render([&](auto& w) { c::sites_page(w, data, std::nullopt, std::nullopt); });
    EXPECT_EQ(dot_of(page), k.colour) << testing::PrintToString(k.statuses);
    // Compares two truth values, so the message must appear for a site without monitors and must
    // be absent for each of the others.
    EXPECT_EQ(page.find("No monitor enrolled") != std::string::npos, k.statuses.empty());
  }
  // A disabled monitor that is online still makes the dot green.
  c::SitesPageData data;
  data.sites = {make_site(1, 1, "S"), make_site(2, 2, "T")};
  data.monitors = {make_monitor(1, 1, "online", false)};
  model::SiteTelemetrySummary bare;
  bare.site_id = 1;
  bare.observed_at = "t";
  // A summary with no readings is not the same as no summary. Site 1 gets the full block with
  // "n/a" in each place, while site 2, which has none, gets the single line about missing
  // readings.
  data.summaries = {bare};
  auto page = render([&](auto& w) { c::sites_page(w, data, std::nullopt, std::string("cards")); });
  EXPECT_EQ(dot_of(page), "#3fb950");
  EXPECT_NE(page.find("<div>Battery SOC: n/a</div><div>Grid power: n/a</div><div>Export limit: n/a</div>"
                      "<div style=\"color: #8b949e; font-weight: 600;\">Export control: unknown (n/a)</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div style=\"margin-top: 1rem; padding-top: 0.75rem; border-top: 1px solid var(--border); "
                      "color: #8b949e;\">Telemetry: no readings yet</div>"),
            std::string::npos);  // site 2
  // One customer's sites only; a customer without sites: its title and an empty grid.
  auto filtered = render([&](auto& w) { c::sites_page(w, data, 2, std::nullopt); });
  EXPECT_NE(filtered.find(">Customer Sites</h1>"), std::string::npos);
  EXPECT_NE(filtered.find("data-key=\"2\""), std::string::npos);
  EXPECT_EQ(filtered.find("data-key=\"1\""), std::string::npos);
  // Customer 7 has no sites, yet the link for adding one still carries customer_id=7, so the new
  // site form starts with the right customer. The ampersand in the address is escaped because it
  // stands in an attribute.
  auto empty = render([&](auto& w) { c::sites_page(w, data, 7, std::nullopt); });
  EXPECT_NE(empty.find("<a class=\"btn btn-primary\" href=\"/sites/new?customer_id=7&amp;\">+ Add Site</a></div>"
                       "<div class=\"card-grid\"></div></div>"),
            std::string::npos)
      << empty;
}

TEST(SitesPage, TableViewOnlyForExactlyTable) {
  // Only the rows are filled and the list of sites stays empty, which shows that the table is
  // built from the rows alone. The colour, the status text and the exceeded flag come ready in
  // each row.
  c::SitesPageData data;
  rm::SiteTableRow over;
  over.site_id = 3;
  over.customer_id = 1;
  over.name = "A&B";
  over.monitor_status = "online";
  over.monitor_status_color = "#3fb950";
  over.last_seen_at = "2026-01-01T00:00:00Z";
  over.current_export_limit_w = 6000.0f;
  over.max_export_limit_w = 5000.0f;
  over.export_limit_exceeded = true;
  rm::SiteTableRow bare;
  bare.site_id = 5;
  bare.customer_id = 2;
  bare.name = "Bare";
  bare.monitor_status = "n/a";
  bare.monitor_status_color = "#8b949e";
  // A maximum of 0 is a real limit and prints as "0 W", while the unset current limit beside it
  // prints "n/a". Treating zero as missing would change the second row.
  bare.max_export_limit_w = 0.0f;
  data.rows = {over, bare};
  auto page = render([&](auto& w) { c::sites_page(w, data, std::nullopt, std::string("table")); });
  EXPECT_EQ(
      page,
      "<div class=\"page-container\"><div class=\"page-header\"><h1 class=\"page-title\">All Sites</h1>"
      "<div class=\"view-switch\"><a class=\"btn btn-secondary\" href=\"/sites?\">Cards</a>"
      "<a class=\"btn btn-primary\" href=\"/sites?view=table\">Table</a></div>"
      "<a class=\"btn btn-primary\" href=\"/sites/new?\">+ Add Site</a></div>"
      "<div class=\"table-scroll\"><table class=\"fleet-table\"><thead><tr><th>Site</th><th>Address</th><th>Current / Max export limit</th>"
      "<th>Monitor status</th><th>Last seen</th></tr></thead><tbody>"
      "<tr data-key=\"3\"><td><a href=\"/sites/3\" style=\"color: inherit; text-decoration: none;\">A&amp;B</a></td>"
      "<td>n/a</td><td><span class=\"warn\">6000 W / 5000 W</span></td><td><span class=\"status-dot\" "
      "style=\"background-color: #3fb950;\"></span>online</td><td>2026-01-01T00:00:00Z</td></tr>"
      "<tr data-key=\"5\"><td><a href=\"/sites/5\" style=\"color: inherit; text-decoration: none;\">Bare</a></td>"
      "<td>n/a</td><td><span class=\"\">n/a / 0 W</span></td><td><span class=\"status-dot\" "
      "style=\"background-color: #8b949e;\"></span>n/a</td><td>n/a</td></tr></tbody></table></div></div>");
  // An unknown view name is no error: anything but the exact word "table" falls back to cards,
  // including other letter cases and a trailing space.
  for (std::string view : {"Table", "cards", "table "}) {
    auto other = render([&](auto& w) { c::sites_page(w, data, std::nullopt, view); });
    EXPECT_EQ(other.find("fleet-table"), std::string::npos) << view;
  }
  // The customer filter also applies to the rows, so customer 1's site is gone. The view link must
  // keep customer_id, otherwise switching between cards and table would silently widen the list to
  // all customers.
  auto filtered = render([&](auto& w) { c::sites_page(w, data, 2, std::string("table")); });
  EXPECT_EQ(filtered.find("data-key=\"3\""), std::string::npos);
  EXPECT_NE(filtered.find("href=\"/sites?customer_id=2&amp;view=table\">Table</a>"), std::string::npos) << filtered;
  c::SitesPageData none;
  auto empty = render([&](auto& w) { c::sites_page(w, none, std::nullopt, std::string("table")); });
  EXPECT_NE(empty.find("</thead><tbody></tbody></table>"), std::string::npos);
}

TEST(SitesPage, NewSiteFormWithItsBanner) {
  // The customer id serves twice: it fills the first field, and it makes the Back link return to
  // that customer's list. The type select marks no option, so a browser starts at the first one,
  // Legacy. The export limit starts at 0, in line with its placeholder.
  auto page = render([](auto& w) { c::new_site(w, 5, std::string("forbidden")); });
  EXPECT_EQ(page,
            "<div class=\"page-container\"><div class=\"page-header\"><h1 class=\"page-title\">New Site</h1>"
            "<a class=\"btn btn-secondary\" href=\"/sites?customer_id=5&amp;\">Back</a></div>"
            "<div class=\"form-container\"><div class=\"form-error\" style=\"background: #3d1418; border: 1px solid "
            "#f85149; color: #ffb4ab; padding: 0.6rem 0.85rem; border-radius: 6px; margin-bottom: 1rem;\">"
            "You do not have permission to perform this action.</div>"
            "<form method=\"POST\" action=\"/api/sites/add\">"
            "<div class=\"form-group\"><label for=\"customer_id\">Customer ID</label><input id=\"customer_id\" "
            "type=\"number\" name=\"customer_id\" class=\"form-control\" required value=\"5\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"name\">Name</label><input id=\"name\" type=\"text\" name=\"name\" "
            "class=\"form-control\" required value=\"\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"address\">Address</label><input id=\"address\" type=\"text\" "
            "name=\"address\" class=\"form-control\" value=\"\" placeholder=\"\"></div>"
            "<div class=\"form-group\"><label for=\"type_\">Type</label><select id=\"type_\" name=\"type_\" "
            "class=\"form-control\"><option value=\"legacy\">Legacy</option><option value=\"hybrid\">Hybrid</option>"
            "</select></div>"
            "<div class=\"form-group\"><label for=\"max_export_limit_w\">Max export limit (W)</label><input "
            "id=\"max_export_limit_w\" type=\"number\" name=\"max_export_limit_w\" class=\"form-control\" value=\"0\" "
            "placeholder=\"Defaults to 0 W; set higher only when explicitly allowed\" step=\"0.1\"></div>"
            "<button type=\"submit\" class=\"btn btn-primary\">Save Site</button></form></div></div>");
  // Without a customer the field starts at 1 and the Back link leads to the unfiltered list.
  auto plain = render([](auto& w) { c::new_site(w, std::nullopt, std::nullopt); });
  EXPECT_NE(plain.find("name=\"customer_id\" class=\"form-control\" required value=\"1\""), std::string::npos);
  EXPECT_NE(plain.find("href=\"/sites?\">Back</a>"), std::string::npos);
  EXPECT_EQ(plain.find("form-error"), std::string::npos);
}
