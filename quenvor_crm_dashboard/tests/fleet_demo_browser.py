#!/usr/bin/env python3
"""The fleet demo's sign-in link opened in headless Chromium as a person clicks it: the browser
must keep the session cookie it is given and land on the site page signed in as an
administrator, the managed-profile card offering its deployments.

Usage: fleet_demo_browser.py FRONT_URL LINK SITE_PATH
Prints one line per check ("ok ..." / "FAIL ..."); exit status 0 when every check held.
"""
import sys
import tempfile
import time

from browser_cdp import Browser, check, failures

FRONT, LINK, SITE_PATH = sys.argv[1:4]
with tempfile.TemporaryDirectory(prefix="quenvor-demo-browser-") as artefacts:
    b = Browser(FRONT, artefacts, time.monotonic() + 60)
    try:
        b.go(LINK[len(FRONT):])
        check(b.path() == SITE_PATH, "the link lands on the site page", b.path())
        t = b.text()
        check("Managed installation profile" in t and "Access: admin" in t and "Initial deployment" in t,
              "signed in as an administrator, the card offering its deployments", t[:400])
    finally:
        b.close()
sys.exit(1 if failures() else 0)
