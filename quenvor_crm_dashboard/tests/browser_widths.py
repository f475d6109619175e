#!/usr/bin/env python3
"""The signed-in pages in headless Chromium at a phone's width and at two desktop widths, against
the stand-in gateway, with long names, addresses and profile hashes in them. At 390 px (laid out
as a phone lays out a page that asks for the device's width): nothing wider than the window,
main's content at least 300 px wide, no field narrower than 150 px, and a table too wide for it
scrolling in a box of its own. At 1,005 and 1,280 px: the 260 px navigation beside main, and
nothing wider than its room either. The sign-in page (signed out, "/") first: at 390 px no wider
than the window, its card clear of both edges; on a desktop the 600 px card centred both ways and
the 600 px glow at the window's top right, as they always were. One browser for every page and
width.

Usage: browser_widths.py DASHBOARD_URL GATEWAY_URL ARTEFACT_DIR
Prints one line per check ("ok ..." / "FAIL ..."); exit status 0 when every check held.
"""
import json
import os
import sys
import time
import urllib.request

from browser_cdp import Browser, check, failures

DASHBOARD, GATEWAY, ARTEFACTS = sys.argv[1:4]
DASHBOARD, GATEWAY = DASHBOARD.rstrip("/"), GATEWAY.rstrip("/")
DEADLINE = time.monotonic() + 90
SESSION = "quenvor_crm_session=admin"
PHONE, DESKTOPS = 390, (1005, 1280)


def api(method, path, body):
    req = urllib.request.Request(GATEWAY + "/api/v1/" + path, method=method, data=json.dumps(body).encode(),
                                 headers={"Cookie": SESSION, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=15) as r:
        return json.loads(r.read())


# The layout at the current width: the navigation's and main's boxes, main's content width, and
# the width of each field a user can type into.
MEASURE = """(() => {
    const box = e => { const r = e.getBoundingClientRect(); return {left: r.left, top: r.top, width: r.width}; };
    const main = document.querySelector('main'), cs = getComputedStyle(main);
    const fields = Array.from(main.querySelectorAll('input:not([type=hidden]), select, textarea'))
        .filter(e => e.getClientRects().length > 0)
        .map(e => [e.name || e.id, Math.round(e.getBoundingClientRect().width)]);
    return {nav: box(document.querySelector('nav')), main: box(main), fields: fields,
            content: main.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)};
})()"""


def at_phone_width(b, name):
    where = f"{name} at {PHONE} px"
    # A page wider than the phone widens the window it is laid out in (and is shown zoomed out).
    check(b.js("window.innerWidth") == PHONE, f"{where}: laid out {PHONE} px wide", b.js("window.innerWidth"))
    wide = b.overflows()
    check(not wide, f"{where}: nothing wider than the window or its box", wide)
    m = b.js(MEASURE)
    check(m["content"] >= 300, f"{where}: content at least 300 px wide", f"{m['content']} px")
    narrow = [f for f in m["fields"] if f[1] < 150]
    check(not narrow, f"{where}: no field narrower than 150 px", narrow)
    b.shot(f"{name}-{PHONE}", whole_page=True)


def at_desktop_width(b, name, width):
    m = b.js(MEASURE)
    nav, main = m["nav"], m["main"]
    check(nav["width"] == 260 and nav["top"] == main["top"] and nav["left"] + 260 <= main["left"],
          f"{name} at {width} px: the 260 px navigation beside main", m)
    wide = b.overflows()
    check(not wide, f"{name} at {width} px: nothing wider than the window or its box", wide)


# The sign-in page's boxes: the page's width, the window's, and the container, glow, card and
# the card's title and button (left, top, width, height).
SIGN_IN = """(() => {
    const box = s => { const r = document.querySelector(s).getBoundingClientRect();
                       return [r.left, r.top, r.width, r.height]; };
    return {page: document.documentElement.scrollWidth, window: window.innerWidth,
            container: box('.login-container'), glow: box('.login-container .bg-glow'),
            card: box('.login-container .form-container'), title: box('.form-container h2'),
            button: box('.form-container a.btn-primary')};
})()"""


def sign_in_page(b):
    b.window_width(PHONE, mobile=True)
    b.go("/")
    check(b.js("document.querySelector('.login-container a[href=\"/api/v1/auth/google/login\"]') !== null"),
          "signed out, / is the sign-in page")
    m = b.js(SIGN_IN)
    check(m["window"] == PHONE and m["page"] <= PHONE, f"sign-in at {PHONE} px: no wider than the window", m)
    left, _, width, _ = m["card"]
    check(left >= 8 and left + width <= PHONE - 8, f"sign-in at {PHONE} px: the card clear of both edges", m["card"])
    b.shot(f"sign-in-{PHONE}", whole_page=True)
    for w in DESKTOPS:
        b.window_width(w)
        m = b.js(SIGN_IN)
        card, title, button = m["card"], m["title"], m["button"]
        # The card: 600 px, centred both ways, its content inside its 2rem padding and 1 px border.
        check(m["container"] == [0, 0, w, 900] and card[2] == 600 and card[0] == (w - 600) / 2
              and card[1] == (900 - card[3]) / 2, f"sign-in at {w} px: the 600 px card centred", m)
        check(title[0] == button[0] == card[0] + 33 and title[2] == button[2] == 534
              and title[1] == card[1] + 33 and button[1] + button[3] == card[1] + card[3] - 33,
              f"sign-in at {w} px: title and button fill the card inside its padding", m)
        check(m["glow"] == [w - 400, -200, 600, 600], f"sign-in at {w} px: the glow at the top right", m["glow"])


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    long_name = "Nordwestdeutsche Energiegenossenschaft Photovoltaikanlagenbetreibergesellschaft"
    customer = api("POST", "customers", {"name": long_name, "email": "verwaltung@" + "x" * 40 + ".test",
                                         "phone": None, "company": None, "notes": None})
    # The stand-in's site 1 has profile revisions and their hashes: it gets the long texts too.
    api("PUT", "sites/1", {"customer_id": customer["id"], "name": "Solarpark-" + "Ostwestfalen" * 4,
                           "address": "Industriestra\u00dfe 1234567890 Gewerbegebiet-Nord-" + "0" * 30,
                           "latitude": 50.1, "longitude": 14.4, "notes": "n" * 90, "max_export_limit_w": 5000.0})
    pages = [("overview", "/"), ("sites", "/sites"), ("sites-table", "/sites?view=table"),
             ("customers", "/customers"), ("site", "/sites/1"),
             ("site-new", f"/sites/new?customer_id={customer['id']}")]
    b = Browser(DASHBOARD, ARTEFACTS, DEADLINE)
    try:
        sign_in_page(b)
        b.set_session(SESSION)
        for name, path in pages:
            b.window_width(PHONE, mobile=True)
            b.go(path)
            check(b.js("document.querySelector('main .page-container') !== null"), f"{name}: the page is shown")
            at_phone_width(b, name)
            for width in DESKTOPS:
                b.window_width(width)
                at_desktop_width(b, name, width)
    finally:
        b.close()
    if failures():
        print("failed: " + "; ".join(failures()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
