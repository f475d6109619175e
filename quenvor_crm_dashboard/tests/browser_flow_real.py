#!/usr/bin/env python3
"""The operator flow in headless Chromium through the front server, against the real gateway in
development mode: sign-in with the development session, the overview, a customer, a site and a
device created through the forms, a monitor enrolled and its key shown once, the site page and
its managed-profile card (an initial deployment and an upgrade issued from it, a second one
refused while the first is pending, the upgrade cancelled), user administration with the
last-admin refusal, the audit filter, sign-out, and a viewer's view with no deploy or cancel
buttons and refused direct POSTs. The gateway runs with a deployment signing key; revisions and
the entitlement are set through its API (the dashboard has no form for them), and the node's
side (heartbeat, claim, event reports) is played with the monitor key the enrolment page showed.

Usage: browser_flow_real.py FRONT_URL GATEWAY_URL ARTEFACT_DIR DEV_TOKEN ADMIN_COOKIE VIEWER_COOKIE
Prints one line per check ("ok ..." / "FAIL ...", "skip ..." for a part whose gateway routes are
missing); exit status 0 when every check held.
"""
import datetime
import hashlib
import json
import os
import sys
import time
import urllib.error
import urllib.request
import uuid

from browser_cdp import Browser, check, failures

FRONT, GATEWAY, ARTEFACTS, DEV_TOKEN, ADMIN, VIEWER = sys.argv[1:7]
FRONT, GATEWAY = FRONT.rstrip("/"), GATEWAY.rstrip("/")
DEADLINE = time.monotonic() + 150


def api(method, path, body=None, cookie=ADMIN, key=None):
    """A call of the gateway's own API, with the session `cookie` or, given `key`, as that
    monitor; returns (status, parsed body or None)."""
    headers = {"Authorization": "Bearer " + key} if key else {"Cookie": cookie}
    if body is not None:
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(GATEWAY + "/api/v1/" + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(), headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            raw = r.read()
            return r.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, None


def served(path):
    """True when the gateway has the route (anything but its 404 fallback)."""
    status, body = api("GET", path)
    return not (status == 404 and isinstance(body, dict) and body.get("error", {}).get("code") == "not_found")


def named(path, name):
    status, body = api("GET", path)
    ids = [i["id"] for i in (body or {}).get("items", []) if i.get("name") == name]
    return ids[-1] if ids else None


# ---- Managed deployments through the gateway's API (as deployments_e2e_test.cpp does) -------

def uuid7():
    """A canonical UUIDv7: the gateway takes no other revision, intent or event id."""
    rand = int.from_bytes(os.urandom(10), "big")
    n = ((time.time_ns() // 1_000_000) << 80 | 0x7 << 76 | (rand >> 62 & 0xFFF) << 64 | 0b10 << 62 |
         rand & ((1 << 62) - 1))
    return str(uuid.UUID(int=n))


def profile_toml(export_watts):
    """A valid installation profile; `export_watts` tells revisions apart."""
    return ('schema_version = 1\n'
            'site = { id = "s", timezone = "UTC", max_import_watts = 1, max_export_watts = %d }\n'
            'inverter = { kind = "dry_run", live_enabled = false, endpoint = "simulated://bench-1" }\n'
            'planner = { horizon_slots = 96, slot_minutes = 15, solve_timeout_seconds = 30 }\n'
            'forecasting = { history_days = 1, forecast_days = 1 }\n'
            'features = { stage1_shadow_enabled = false, stage1_live_enabled = false }\n'
            '\n[[loads]]\nid = "boiler"\nrated_power_watts = 2000\ncapabilities = ["power_watts"]\n'
            'safe_state = { type = "power_watts", watts = 0 }\nlive_enabled = false\n'
            'actuator = { kind = "dry_run_switch", entity_id = "switch.boiler" }\n'
            'temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, '
            'maximum_celsius = 85.5, max_age_seconds = 600 }\n'
            'thermal.comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, '
            'thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }\n'
            'thermal.source = { kind = "constant", efficiency = 0.98 }\n') % export_watts


def revision(sid, export_watts):
    """Creates and approves a revision of site `sid`; returns (its id, its profile hash)."""
    rid = uuid7()
    status, body = api("POST", f"sites/{sid}/profile-revisions",
                       {"revision_id": rid, "git_sha": hashlib.sha256(rid.encode()).hexdigest()[:40],
                        "profile_toml": profile_toml(export_watts)})
    check(status == 201, f"revision {export_watts} created", (status, body))
    status, body = api("POST", f"sites/{sid}/profile-revisions/{rid}/approve")
    check(status == 200, f"revision {export_watts} approved", (status, body))
    return rid, (body or {}).get("profile_sha256")


def intents(sid):
    """The site's deployment intents, newest first."""
    status, body = api("GET", f"sites/{sid}/deployment-intents")
    return body if status == 200 and isinstance(body, list) else []


def node_completes(key, sha):
    """The node claims its pending deployment and reports it through to success."""
    status, claimed = api("POST", "deployments/claim", key=key)
    intent = ((claimed or {}).get("deployment") or {}).get("signed_intent", {}).get("payload", {}).get("intent_id")
    check(status == 200 and bool(intent), "the node claimed the deployment", (status, claimed))
    for step in ("staged", "applying", "verifying", "succeeded"):
        status, body = api("POST", f"deployments/{intent}/events", {
            "event_id": uuid7(), "event_type": step, "reported_profile_sha256": sha, "failure_code": None,
            "detail": None}, key=key)
        check(status == 200, "the node reported " + step, (status, body))


DEPLOY_FORMS = "form[action='/api/sites/profile-deployment']"
NARROW = 1005  # a window in which the long hashes and the audit JSON once widened the page


def fits_narrow_window(b, name):
    """The page laid out in a narrow window: nothing wider than the window or its box, and no
    button label broken inside a word."""
    b.window_width(NARROW)
    try:
        wide = b.overflows()
        check(not wide, f"{name}: nothing wider than a {NARROW} px window or its box", wide)
        split = b.words_split_in_buttons()
        check(not split, f"{name}: no button label broken inside a word at {NARROW} px", split)
        b.shot(name + "-narrow", whole_page=True)
    finally:
        b.window_width(None)


def badges_readable(b, what):
    """The managed-profile card's badges: their text readable on what lies behind it."""
    seen = b.contrast("div.status-badge")
    check(bool(seen) and all(ratio >= 4.5 for _, ratio in seen), what + ": badge text readable (contrast 4.5:1)", seen)


def offered(b):
    """The card's deploy buttons: [target revision, label] each."""
    return b.js("Array.from(document.querySelectorAll(%s)).map(f => [f.elements.target_revision_id.value, "
                "f.querySelector('button').textContent])" % json.dumps(DEPLOY_FORMS))


def deploy_from_page(b, sid, key):
    """The card on the site page: an initial deployment issued from it and completed by the node,
    then an upgrade issued, cancelled and issued again. Returns the upgrade's revision and the
    intent left pending for the viewer's checks."""
    (rev1, sha1), (rev2, _) = revision(sid, 1), revision(sid, 2)
    # A validity window around now, one end with a zone offset: the gateway and the card read both.
    since = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=1))) - datetime.timedelta(hours=1)
    until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    status, body = api("PUT", f"sites/{sid}/managed-deployment-entitlement", {
        "enabled": True, "valid_from": since.isoformat(timespec="seconds"),
        "valid_until": until.isoformat(timespec="seconds").replace("+00:00", "Z")})
    check(status == 200 and (body or {}).get("enabled") is True, "entitlement set", (status, body))
    status, _ = api("POST", "heartbeat", {"site_id": sid, "monitor_version": "browser-node", "uptime_seconds": 5,
                                          "capabilities": []}, key=key)
    check(status == 200, "the node's heartbeat taken", status)

    b.go(f"/sites/{sid}")
    t = b.text()
    check("Managed installation profile" in t and "Entitlement: active" in t and
          "No active managed profile (bootstrap)" in t, "the card shows the node without a managed profile")
    check(offered(b) == [[rev2, "Initial deployment"], [rev1, "Initial deployment"]],
          "an initial deployment offered for each approved revision, newest first", offered(b))
    badges_readable(b, "bootstrap")
    b.shot("site-profile-bootstrap", whole_page=True)
    b.submit(f"{DEPLOY_FORMS} input[name=target_revision_id][value='{rev1}'] ~ button")
    issued = intents(sid)
    check(b.path() == f"/sites/{sid}" and "issued \u2014 Upgrade revision " + rev1 in b.text(),
          "initial deployment issued from the page", b.path())
    check(len(issued) == 1 and issued[0]["latest_event"] == "issued" and issued[0]["profile_revision_id"] == rev1
          and issued[0].get("expected_active_revision_id") is None, "the gateway has it issued", issued)

    node_completes(key, sha1)
    b.go(f"/sites/{sid}")
    t = b.text()
    check("Active revision " + rev1 in t and "succeeded \u2014 Upgrade revision " + rev1 in t,
          "the card shows revision 1 active")
    check(offered(b) == [[rev2, "Upgrade"]], "only the upgrade to revision 2 offered", offered(b))
    b.submit(f"{DEPLOY_FORMS} input[name=target_revision_id][value='{rev2}'] ~ button")
    upgrade = (intents(sid) or [{}])[0]
    check(b.path() == f"/sites/{sid}" and "issued \u2014 Upgrade revision " + rev2 in b.text(),
          "upgrade issued from the page")
    check(upgrade.get("latest_event") == "issued" and upgrade.get("profile_revision_id") == rev2 and
          upgrade.get("expected_active_revision_id") == rev1 and upgrade.get("direction") == "upgrade",
          "the gateway has the upgrade issued from revision 1", upgrade)
    badges_readable(b, "active revision")
    b.shot("site-profile-issued", whole_page=True)
    fits_narrow_window(b, "site-profile")
    # The card still offers the upgrade; the gateway refuses a second one while this is pending.
    b.submit(f"{DEPLOY_FORMS} input[name=target_revision_id][value='{rev2}'] ~ button")
    check(b.path() == f"/sites/{sid}?error=conflict" and
          "Could not complete: the record still has active dependents." in b.text() and len(intents(sid)) == 2,
          "a second deployment while one is pending is refused, its banner on the site page", b.path())

    b.submit(f"form[action='/api/sites/{sid}/profile-deployment/{upgrade.get('id')}/cancel'] button")
    t = b.text()
    check(b.path() == f"/sites/{sid}" and "cancelled \u2014 Upgrade revision " + rev2 in t and
          "Cancel pending deployment" not in t, "upgrade cancelled from the page", b.path())
    check([i["latest_event"] for i in intents(sid) if i["id"] == upgrade.get("id")] == ["cancelled"],
          "the gateway has it cancelled")
    b.shot("site-profile-cancelled", whole_page=True)
    # A cancelled intent blocks nothing: issued again, it stays pending for the viewer.
    b.submit(f"{DEPLOY_FORMS} input[name=target_revision_id][value='{rev2}'] ~ button")
    pending = (intents(sid) or [{}])[0]
    check(pending.get("id") != upgrade.get("id") and pending.get("latest_event") == "issued" and
          "Cancel pending deployment" in b.text(), "the upgrade issued again")
    return rev2, pending.get("id")


def viewer_sees_no_deploy(b, sid, rev2, pending):
    """A viewer sees the card without deploy or cancel buttons; its direct POSTs are refused."""
    b.go(f"/sites/{sid}")
    h = b.html()
    check("Managed installation profile" in b.text() and "issued \u2014 Upgrade revision " + rev2 in b.text() and
          "/api/sites/profile-deployment" not in h and "Cancel pending deployment" not in h,
          "a viewer sees the card without deploy or cancel buttons")
    b.shot("site-detail-viewer", whole_page=True)
    where = b.js("fetch('/api/sites/profile-deployment', {method: 'POST', headers: {'content-type': "
                 "'application/x-www-form-urlencoded'}, body: %s}).then(r => r.url)"
                 % json.dumps(f"site_id={sid}&target_revision_id={rev2}"))
    check(where.endswith(f"/sites/{sid}?error=forbidden"), "a viewer's direct deploy POST is refused", where)
    where = b.js("fetch(%s, {method: 'POST'}).then(r => r.url)"
                 % json.dumps(f"/api/sites/{sid}/profile-deployment/{pending}/cancel"))
    check(where.endswith(f"/sites/{sid}?error=forbidden"), "a viewer's direct cancel POST is refused", where)
    now = intents(sid)
    check(len(now) == 3 and now[0]["id"] == pending and now[0]["latest_event"] == "issued",
          "the gateway issued and cancelled nothing for the viewer", now)


def skip(what):
    print("skip " + what, flush=True)


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    monitors = served("monitors?limit=1")
    alerts = served("alerts?limit=1")
    audit = served("audit-logs?limit=1")
    b = Browser(FRONT, ARTEFACTS, DEADLINE)
    try:
        b.go("/customers")
        check("Sign in with Google" in b.text() and b.js("document.getElementById('dashboard-layout') === null"),
              "a visitor sees the sign-in box")
        check(b.path() == "/customers", "the address stays where it was")
        b.shot("login")
        status = b.js("fetch('/api/v1/auth/dev-session', {method: 'POST', headers: "
                      "{'x-quenvor-crm-dev-session-token': %s}}).then(r => r.status)" % json.dumps(DEV_TOKEN))
        check(status == 200, "development session opened through the front server")

        b.go("/")
        if monitors and alerts:
            t = b.text()
            check("System Overview" in t and "Pending Alerts" in t and "Online Monitors" in t, "overview")
            b.shot("overview")
        else:
            skip("overview (the gateway has no monitor list or alert list yet)")

        b.go("/customers/new")
        b.shot("customer-new")
        b.submit("button[type=submit].btn-primary", {"name": "Browser <Co>", "email": "b@x.test", "company": "",
                                                    "notes": "n"})
        check(b.path() == "/customers" and "Browser <Co>" in b.text(), "customer created through the form")
        b.shot("customers")
        cid = named("customers?limit=200", "Browser <Co>")
        check(cid is not None, "the gateway has the customer")

        b.go(f"/sites/new?customer_id={cid}")
        b.shot("site-new")
        b.submit("button[type=submit].btn-primary", {"name": "Browser site", "address": "Road 1", "type_": "hybrid",
                                                    "max_export_limit_w": "4200"})
        check(b.path() == f"/sites?customer_id={cid}", "site form redirects to the customer's sites")
        sid = named("sites?limit=200", "Browser site")
        check(sid is not None, "the gateway has the site")
        if monitors:
            t = b.text()
            check("Customer Sites" in t and "Browser site" in t and "No monitor enrolled" in t, "the new site's card")
            b.shot("sites")
        else:
            skip("site list page (the gateway has no monitor list yet)")

        b.go(f"/sites/{sid}/devices/new")
        b.submit("button[type=submit].btn-primary", {"name": "Battery A", "serial": "", "type_": "battery"})
        t = b.text()
        check(b.path() == f"/sites/{sid}/devices" and "Battery A" in t and "Serial: N/A" in t,
              "device created through the form")
        b.shot("devices")

        if monitors:
            b.go(f"/sites?customer_id={cid}")
            b.submit(f"form.monitor-enroll-form input[name=site_id][value='{sid}'] ~ button", {"name": "Browser monitor"})
            t = b.text()
            check("Store this one-time key for monitor" in t and "Browser monitor" in t, "monitor enrolled, its key shown")
            key = b.js("document.querySelector('code') && document.querySelector('code').textContent")
            check(bool(key), "the key is on the page")
            b.shot("monitor-key")
            b.go(f"/sites/{sid}")
            check(key not in b.html() and "Browser monitor" in b.text(), "the key is not shown again")
            b.shot("site-detail")
            rev2, pending = deploy_from_page(b, sid, key)
            b.go(f"/sites?customer_id={cid}")
            fits_narrow_window(b, "sites")
            b.go(f"/sites?view=table&customer_id={cid}")
            check("Browser site" in b.text() and b.js("document.querySelector('table.fleet-table') !== null"),
                  "the sites table")
            b.shot("sites-table")
        else:
            skip("monitor enrolment and the site page (the gateway has no monitor routes yet)")

        b.go("/users")
        shown = b.js("Array.from(document.querySelectorAll('.card')).map(c => [c.querySelector('h2').textContent, "
                     "c.innerText.match(/Role: (\\w+)/)[1], c.querySelector('select[name=role]').value])")
        check(bool(shown) and all(role == selected for _, role, selected in shown),
              "each user's role select shows the user's own role", shown)
        b.shot("users")
        fits_narrow_window(b, "users")
        b.submit("form[action='/api/users/deactivate'] input[value='operator@devkit.quenvor.test'] ~ button")
        check(b.path() == "/users", "the second administrator deactivated at once")
        # "Set role" next to the last admin, pressed without a choice, keeps the role.
        b.submit("form[action='/api/users/role'] input[value='admin@devkit.quenvor.test'] ~ button")
        check(b.path() == "/users" and (api("GET", "users/admin@devkit.quenvor.test")[1] or {}).get("role") == "admin",
              "set role without a choice keeps the admin an admin", b.path())
        b.submit("form[action='/api/users/role'] input[value='admin@devkit.quenvor.test'] ~ button", {"role": "viewer"})
        check(b.path() == "/users?error=last%5Factive%5Fadmin" and
              "Cannot remove or downgrade the last active admin." in b.text(),
              "last-admin refusal as its sentence: " + b.path())
        b.submit("form[action='/api/users/add'] button", {"email": "new@x.test", "display_name": "New",
                                                         "role": "maintainer"})
        check(b.path() == "/users" and "new@x.test" in b.text(), "user added")
        b.submit("form[action='/api/users/deactivate'] input[value='new@x.test'] ~ button")
        check("Active: false" in b.text(), "user deactivated at once")

        if audit:
            b.go("/audit")
            b.submit("form.filter-bar button", {"resource_type": "user", "actor": "ADMIN@", "action": "",
                                               "from": "", "to": ""})
            t = b.text()
            check(b.path().startswith("/audit?resource_type=user") and "customer.create" not in t,
                  "audit filtered to user entries: " + b.path())
            check(b.js("document.getElementById('actor').value") == "ADMIN@", "filter shown as submitted")
            b.shot("audit")
            b.go("/audit")
            check("customer.create" in b.text(), "the whole audit log")
            fits_narrow_window(b, "audit")
        else:
            skip("audit page (the gateway has no audit-log route yet)")

        b.go("/customers")
        b.submit("form[action='/api/auth/logout'] button")
        check(b.path() == "/login" and "Sign in with Google" in b.text(), "signed out")
        b.go("/customers")
        check("Sign in with Google" in b.text(), "after sign-out the pages ask for sign-in")

        b.set_session(VIEWER)
        b.go("/customers")
        h = b.html()
        check("Browser <Co>" in b.text() and ">Users</a>" not in h, "a viewer sees the list and no Users link")
        b.shot("customers-viewer")
        where = b.js("fetch('/api/customers/delete/%d', {method: 'POST', headers: "
                     "{'content-type': 'application/x-www-form-urlencoded'}, body: ''}).then(r => r.url)" % cid)
        check(where.endswith("/customers?error=forbidden"), "a viewer's direct POST is refused: " + str(where))
        check(api("GET", f"customers/{cid}")[0] == 200, "the customer is still there")
        # The lists show a refused delete as their banner.
        refused = "You do not have permission to perform this action."
        b.submit(f"form[action='/api/customers/delete/{cid}'] button")
        check(b.path() == "/customers?error=forbidden" and refused in b.text() and "Browser <Co>" in b.text(),
              "a viewer's delete on the customer list shows its banner", b.path())
        if monitors:
            b.go(f"/sites?customer_id={cid}")
            b.submit(f"form[action='/api/sites/delete/{sid}'] button")
            check(b.path() == "/sites?error=forbidden" and refused in b.text() and "Browser site" in b.text(),
                  "a viewer's delete on the site list shows its banner", b.path())
            b.shot("sites-viewer-refused")
            viewer_sees_no_deploy(b, sid, rev2, pending)
    finally:
        b.close()
    # A cross-site form post never reaches the gateway.
    req = urllib.request.Request(FRONT + f"/api/customers/delete/{cid}", data=b"", method="POST",
                                 headers={"Origin": "http://evil.test", "Cookie": ADMIN,
                                          "Content-Type": "application/x-www-form-urlencoded"})
    try:
        code = urllib.request.urlopen(req).status
    except urllib.error.HTTPError as e:
        code = e.code
    check(code == 403 and api("GET", f"customers/{cid}")[0] == 200, "cross-site POST refused with 403")
    if failures():
        print("failed: " + "; ".join(failures()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
