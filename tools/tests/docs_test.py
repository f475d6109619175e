#!/usr/bin/env python3
"""Checks what the README and docs/ say about the tree against the tree.

- Every repository path they name in backticks or in a command (quenvor_*/..., scripts/, bench/,
  tools/, docs/, deploy/, cmake/, .ci/) exists, at the top or as a public header's include name
  (`quenvor_base/http_server.hpp`); every relative link points at a file.
- Every program they name under build/ exists in the build folder (when that folder of the build
  was made at all: the sanitizer tree has no benchmarks).
- The README stays a newcomer's page: under 300 lines, with the two commands and the fleet demo
  in its first lines; a link's #anchor names a heading of the file it points at.
- The header rules of docs/development.md hold: a public header not named *_async.hpp includes
  no Asio or Beast header and no *_async.hpp header, except the HTTP server's, the worker's
  planner and its runtime; toml++ is included only by the two readers named there, CBC only by
  the solver layer's sources.

Usage: docs_test.py <source folder> <build folder>.
"""

import glob
import os
import re
import sys

TOP = re.compile(r"^(quenvor_[a-z_]+|scripts|bench|tools|docs|deploy|cmake|\.ci)/")
# Placeholders and patterns, not paths.
PATTERN = re.compile(r"[*{}<>|]|\.\.\.")
TICKS = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)

# Public headers that may include Asio (awaiting is what they are for), as docs/development.md
# says; every header under these folders, or this header.
ASIO_HEADERS = {"quenvor_base/http_server.hpp"}
ASIO_FOLDERS = ("quenvor_worker/planner/", "quenvor_worker/runtime/")
TOML_SOURCES = {"quenvor_types/src/installation_profile/toml_tree.cpp", "quenvor_crm_monitor/src/monitor/config.cpp"}
CBC_HEADER = re.compile(r"^(coin/|Cbc|Clp|Osi|Coin)")
CBC_FOLDER = "quenvor_worker/solver/src/"
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.M)


def tokens(text):
    """The words of the backticked spans and of the fenced blocks of a markdown text."""
    for block in FENCE.findall(text):
        yield from block.split()
    for span in TICKS.findall(FENCE.sub("", text)):
        yield from span.split()


def public_include_dirs(src):
    found = []
    for base, dirs, _ in os.walk(src):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        if os.path.basename(base) == "include":
            found.append(base)
            dirs[:] = []
    return found


def path_problems(src, build, include_dirs):
    problems = []
    docs = ["README.md"] + sorted(os.path.relpath(p, src) for p in glob.glob(os.path.join(src, "docs", "*.md")))
    for doc in docs:
        with open(os.path.join(src, doc), encoding="utf-8") as f:
            text = f.read()
        for word in tokens(text):
            word = word.strip(".,;:()'\"").split("#")[0]
            if "=" in word:
                word = word.split("=", 1)[1]
            if not word or PATTERN.search(word):
                continue
            if TOP.match(word):
                path = word.rstrip("/")
                if os.path.exists(os.path.join(src, path)):
                    continue
                if any(os.path.exists(os.path.join(d, path)) for d in include_dirs):
                    continue
                problems.append(f"{doc}: `{word}` does not exist")
            elif word.startswith("build/") and not word.endswith("/"):
                rest = word[len("build/"):]
                if os.path.isdir(os.path.join(build, rest.split("/")[0])) and not os.path.exists(os.path.join(build, rest)):
                    problems.append(f"{doc}: `{word}` is no program of the build")
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(os.path.join(src, doc)), target.split("#")[0]))
            if not os.path.exists(path):
                problems.append(f"{doc}: link ({target}) points at nothing")
    return problems


README_LINES = 300
README_TOP = 20
README_TOP_NAMES = ("scripts/run.sh", "scripts/test.sh", "scripts/fleet-demo.sh")
HEADING = re.compile(r"^#+\s+(.*)$", re.M)


def anchor(heading):
    """The anchor a markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def readme_problems(src):
    problems = []
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    if len(lines) > README_LINES:
        problems.append(f"README.md has {len(lines)} lines, more than {README_LINES}")
    top = "\n".join(lines[:README_TOP])
    for name in README_TOP_NAMES:
        if name not in top:
            problems.append(f"README.md does not name {name} in its first {README_TOP} lines")
    docs = ["README.md"] + sorted(os.path.relpath(p, src) for p in glob.glob(os.path.join(src, "docs", "*.md")))
    for doc in docs:
        with open(os.path.join(src, doc), encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or "#" not in target:
                continue
            file, _, want = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(os.path.join(src, doc)), file)) if file else os.path.join(src, doc)
            if not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8") as f:
                anchors = {anchor(h) for h in HEADING.findall(FENCE.sub("", f.read()))}
            if want not in anchors:
                problems.append(f"{doc}: link ({target}) names no heading of {os.path.relpath(path, src)}")
    return problems


def header_problems(src, include_dirs):
    problems = []
    for root in include_dirs:
        for path in glob.glob(os.path.join(root, "**", "*.hpp"), recursive=True):
            name = os.path.relpath(path, root)
            if name.endswith("_async.hpp") or name in ASIO_HEADERS or name.startswith(ASIO_FOLDERS):
                continue
            with open(path, encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            for inc in included:
                if inc.startswith(("boost/asio", "boost/beast")) or inc.endswith("_async.hpp"):
                    problems.append(f"{os.path.relpath(path, src)} includes {inc}: awaitable forms go to an _async.hpp")
    with open(os.path.join(src, "docs", "development.md"), encoding="utf-8") as f:
        development = f.read()
    for named in sorted(ASIO_HEADERS | set(ASIO_FOLDERS) | TOML_SOURCES):
        if f"`{named}`" not in development:
            problems.append(f"docs/development.md does not name `{named}`, an exception this test allows")
    for base, dirs, files in os.walk(src):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for n in files:
            if not n.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(base, n)
            rel = os.path.relpath(path, src)
            if "/tests/" in f"/{rel}":
                continue
            with open(path, encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            if any(i.startswith("toml++/") for i in included) and rel not in TOML_SOURCES:
                problems.append(f"{rel} includes toml++, which docs/development.md says only its readers do")
            if any(CBC_HEADER.match(i) for i in included) and not rel.startswith(CBC_FOLDER):
                problems.append(f"{rel} includes CBC, which docs/development.md keeps behind the solver layer")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    src, build = sys.argv[1], sys.argv[2]
    include_dirs = public_include_dirs(src)
    problems = path_problems(src, build, include_dirs) + readme_problems(src) + header_problems(src, include_dirs)
    for p in problems:
        print(p)
    print(f"{len(include_dirs)} header folders checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
