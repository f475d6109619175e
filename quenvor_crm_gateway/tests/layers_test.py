#!/usr/bin/env python3
"""Fails when an #include of the gateway's sources points up its layers.

The layers, lowest first: the store (store/), the frame the features are written against (app/),
the features, and the assembly that lists them (server/, main.cpp). A file includes its own
folder and the public headers (include/) of its own and lower layers, never another folder's
private headers (src/). Usage: layers_test.py <gateway folder>.
"""

import os
import re
import sys

LAYERS = {
    "store": 0,
    "app": 1,
    "auth": 2, "audit": 2, "crm": 2, "monitors": 2, "alerts": 2, "deployments": 2,
    "server": 3,
}
# Programs of their own: they include none of the gateway's folders.
STANDALONE = {"sealstamp"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(root, path):
    """The gateway folder of a source or header path, "main" for src/main.cpp, else None."""
    rel = os.path.relpath(path, root).split(os.sep)
    if rel[:2] == ["include", "quenvor_crm_gateway"] and len(rel) > 3:
        return rel[2]
    if rel[0] == "src":
        return "main" if rel[1:] == ["main.cpp"] else rel[1]
    return None


def problems(root):
    found = []
    for top in ("src", os.path.join("include", "quenvor_crm_gateway")):
        for base, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(base, name)
                own = folder_of(root, path)
                if own is None:
                    continue
                if own not in LAYERS and own not in STANDALONE and own != "main":
                    found.append(f"{path}: folder '{own}' is in no layer")
                    continue
                own_rank = 4 if own == "main" else LAYERS.get(own)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target.startswith("quenvor_crm_gateway/"):
                            to, private = target.split("/")[1], False
                        elif "/" in target or os.path.exists(os.path.join(base, target)):
                            resolved = os.path.normpath(os.path.join(base, target))
                            to, private = folder_of(root, resolved), True
                        else:
                            continue  # another library's header
                        where = f"{path}:{number}: {target}"
                        if to == own:
                            continue
                        if own in STANDALONE:
                            found.append(f"{where}: {own} is a program of its own")
                        elif to not in LAYERS:
                            found.append(f"{where}: '{to}' is in no layer")
                        elif LAYERS[to] > own_rank:
                            found.append(f"{where}: points up from '{own}' to '{to}'")
                        elif private:
                            found.append(f"{where}: private header of '{to}'")
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found = problems(root)
    for p in found:
        print(p)
    print(f"{len(found)} include(s) against the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
