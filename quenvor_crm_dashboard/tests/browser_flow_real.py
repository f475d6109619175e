#!/usr/bin/env python3
"""The operator flow in headless Chromium through the front server, against the real gateway in
development mode: sign-in with the development session, the overview, a customer, a site and a
device created through the forms, a monitor enrolled and its key shown once, the site page,
user administration with the last-admin refusal, the audit filter, sign-out, and a viewer's
view with a refused direct POST.

Usage: browser_flow_real.py FRONT_URL GATEWAY_URL ARTEFACT_DIR DEV_TOKEN ADMIN_COOKIE VIEWER_COOKIE
Prints one line per check ("ok ..." / "FAIL ...", "skip ..." for a part whose gateway routes are
missing); exit status 0 when every check held.
"""
import json
import os
import sys
import time
import urllib.error
import urllib.request

from browser_cdp import Browser, check, failures

FRONT, GATEWAY, ARTEFACTS, DEV_TOKEN, ADMIN, VIEWER = sys.argv[1:7]
FRONT, GATEWAY = FRONT.rstrip("/"), GATEWAY.rstrip("/")
DEADLINE = time.monotonic() + 150


def api(method, path, body=None, cookie=ADMIN):
    """A call of the gateway's own API; returns (status, parsed body or None)."""
    req = urllib.request.Request(GATEWAY + "/api/v1/" + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Cookie": cookie, "Content-Type": "application/json"})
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
            b.go(f"/sites?view=table&customer_id={cid}")
            check("Browser site" in b.text() and b.js("document.querySelector('table.fleet-table') !== null"),
                  "the sites table")
            b.shot("sites-table")
        else:
            skip("monitor enrolment and the site page (the gateway has no monitor routes yet)")

        b.go("/users")
        b.shot("users")
        b.submit("form[action='/api/users/deactivate'] input[value='operator@devkit.quenvor.test'] ~ button")
        check(b.path() == "/users", "the second administrator deactivated at once")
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
