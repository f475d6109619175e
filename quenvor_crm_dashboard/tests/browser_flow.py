#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools protocol through the dashboard's pages behind the
front server, against the stand-in gateway, for the managed-profile card: the stand-in seeds an
approved revision beside the active one, so the card, a deployment issued and cancelled from it
and a viewer's view with a refused direct POST need no signing key or reporting monitor (the
rest, overview and monitor enrolment included, is browser_flow_real.py against the real gateway).

Usage: browser_flow.py FRONT_URL GATEWAY_URL ARTEFACT_DIR ; exit status 0 when every check held.
"""
import json
import os
import sys
import time
import urllib.request

from browser_cdp import Browser, check, failures

FRONT, GATEWAY, ARTEFACTS = sys.argv[1].rstrip("/"), sys.argv[2].rstrip("/"), sys.argv[3]
DEADLINE = time.monotonic() + 150


def gateway_list(path):
    req = urllib.request.Request(GATEWAY + "/api/v1/" + path, headers={"Cookie": "quenvor_crm_session=admin"})
    return json.load(urllib.request.urlopen(req))


def sign_in(b, who):
    b.go("/login")
    status = b.js("fetch('/api/v1/auth/dev-session?as=%s', {method: 'POST', headers: "
                  "{'x-quenvor-crm-dev-session-token': 'dev-token'}}).then(r => r.status)" % who)
    check(status in (200, 204), f"development session for {who}")


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    b = Browser(FRONT, ARTEFACTS, DEADLINE)
    try:
        b.go("/sites")
        check("Sign in with Google" in b.text() and b.js("document.getElementById('dashboard-layout') === null"),
              "a visitor sees the sign-in box")
        check(b.path() == "/sites", "the address stays /sites")
        b.shot("login")
        sign_in(b, "admin")

        b.go("/")
        t = b.text()
        check("System Overview" in t and "Pending Alerts" in t and "Site 1 offline" in t, "overview with its alert")
        b.shot("overview")

        cid = 1

        b.go(f"/sites/new?customer_id={cid}")
        b.submit("button[type=submit].btn-primary", {"name": "Browser site", "address": "Road 1", "type_": "hybrid",
                                                    "max_export_limit_w": "4200"})
        check(b.path() == f"/sites?customer_id={cid}" and "Browser site" in b.text(), "site created through the form")
        b.shot("sites")
        sid = [s for s in gateway_list("sites?limit=200")["items"] if s["name"] == "Browser site"][0]["id"]

        b.go(f"/sites?customer_id={cid}")
        b.submit(f"form.monitor-enroll-form input[name=site_id][value='{sid}'] ~ button", {"name": "Browser monitor"})
        t = b.text()
        check("Store this one-time key for monitor" in t and "Browser monitor" in t and "qmk_key" in t,
              "monitor enrolled, its key shown")
        b.shot("monitor-key")
        b.go(f"/sites/{sid}")
        check("qmk_key" not in b.html() and "Browser monitor" in b.text(), "the key is not shown again")

        b.go("/sites/1")
        t = b.text()
        check("Managed installation profile" in t and "Active revision 019b0000-0000-7000-8000-000000000001" in t,
              "site page with the managed-profile card")
        check(b.js("document.querySelectorAll('form[action=\"/api/sites/profile-deployment\"]').length") == 1,
              "one deploy button (the approved non-active revision)")
        b.shot("site-detail")
        b.submit("form[action='/api/sites/profile-deployment'] button")
        t = b.text()
        check(b.path() == "/sites/1" and "issued — Upgrade revision 019b0000-0000-7000-8000-000000000002" in t,
              "deployment issued from the page")
        b.submit("form[action$='/cancel'] button")
        t = b.text()
        check("cancelled — Upgrade revision" in t and "Cancel pending deployment" not in t, "deployment cancelled")
        b.shot("site-detail-cancelled")

        sign_in(b, "viewer")
        b.go("/sites/1")
        h = b.html()
        check("Managed installation profile" in b.text() and "/api/sites/profile-deployment" not in h and
              "Cancel pending deployment" not in h and ">Users</a>" not in h, "a viewer sees no write buttons")
        b.shot("site-detail-viewer")
        status = b.js("fetch('/api/sites/profile-deployment', {method: 'POST', redirect: 'manual', headers: "
                      "{'content-type': 'application/x-www-form-urlencoded'}, body: 'site_id=1&target_revision_id="
                      "019b0000-0000-7000-8000-000000000002'}).then(r => fetch('/api/users/deactivate', {method: 'POST',"
                      " headers: {'content-type': 'application/x-www-form-urlencoded'}, body: 'email=admin%40example.test'}))"
                      ".then(r => r.url)")
        check(status.endswith("/users?error=forbidden"), "a viewer's direct POST is refused")
        check(not any(i["latest_event"] == "issued" for i in gateway_list("sites/1/deployment-intents")),
              "nothing was issued for the viewer")
    finally:
        b.close()
    if failures():
        print("failed: " + "; ".join(failures()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
