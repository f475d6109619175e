#!/usr/bin/env python3
"""Runs scripts/check-format.sh on a scratch git repository laid out with the tree's .clang-format.

- With no arguments it fails on the tracked C++ files formatted otherwise (a header in a
  subfolder too), names them and the fix, and leaves alone the formatted ones, an untracked file
  and a non-C++ file; after the fix it names it passes.
- Given files, it checks those only.
- On another clang-format major version it skips, saying so, and without clang-format it fails
  with a pointer to the set-up script.

Usage: format_check_test.py <source folder>. Exit 77 (skipped) when clang-format 14 is missing
for the cases that run it.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

FORMATTED = "int add(int a, int b) { return a + b; }\n"
# The same code in another layout: four-space indentation and braces on their own lines.
OTHERWISE = "int add(int a, int b)\n{\n    return a + b;\n}\n"

failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def run(script, cwd, args=(), env=None):
    r = subprocess.run([script, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def clang_format_major():
    try:
        out = subprocess.run(["clang-format", "--version"], capture_output=True, text=True).stdout
    except FileNotFoundError:
        return None
    m = re.search(r"clang-format version (\d+)\.", out)
    return int(m.group(1)) if m else None


def scratch_repo(src, top):
    def write(rel, text):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    os.makedirs(top)
    shutil.copy(os.path.join(src, ".clang-format"), top)
    write("good.cpp", FORMATTED)
    write("bad.cpp", OTHERWISE)
    write("sub/bad.hpp", OTHERWISE)
    write("notes.txt", OTHERWISE)
    subprocess.run(["git", "init", "-q", top], check=True)
    subprocess.run(["git", "-C", top, "add", "."], check=True)
    write("untracked.cpp", OTHERWISE)


def fake_clang_format(folder, version_line):
    path = os.path.join(folder, "fake-clang-format")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\necho '{version_line}'\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def main():
    src = os.path.abspath(sys.argv[1])
    script = os.path.join(src, "scripts", "check-format.sh")
    with tempfile.TemporaryDirectory() as tmp:
        top = os.path.join(tmp, "repo")
        scratch_repo(src, top)

        # Version and presence of the tool; these need no clang-format of their own.
        env = dict(os.environ, CLANG_FORMAT=fake_clang_format(tmp, "Debian clang-format version 16.0.6"))
        code, out = run(script, top, env=env)
        check("another major version", code == 0 and "skipped" in out and "16.0.6" in out, f"{code}: {out}")
        env = dict(os.environ, CLANG_FORMAT=os.path.join(tmp, "no-such-clang-format"))
        code, out = run(script, top, env=env)
        check("no clang-format", code == 2 and "scripts/setup.sh" in out, f"{code}: {out}")

        if clang_format_major() != 14:
            print("\n".join(failures) or "skipped: clang-format 14 is not installed")
            return 1 if failures else 77

        code, out = run(script, top)
        listed = set(re.findall(r"^  (\S+)$", out, re.M))
        check("whole repository", code == 1 and listed == {"bad.cpp", "sub/bad.hpp"}, f"{code}: {out}")
        check("the fix is named", "clang-format -i bad.cpp sub/bad.hpp" in out, out)

        code, out = run(script, top, ["good.cpp"])
        check("a formatted file named", code == 0 and out == "", f"{code}: {out}")
        code, out = run(script, top, ["good.cpp", "untracked.cpp"])
        check("an unformatted file named", code == 1 and "  untracked.cpp\n" in out and "good.cpp\n" not in out,
              f"{code}: {out}")
        code, out = run(script, top, ["missing.cpp"])
        check("a missing file named", code == 2 and "missing.cpp" in out, f"{code}: {out}")

        subprocess.run(["clang-format", "-i", "bad.cpp", "sub/bad.hpp"], cwd=top, check=True)
        code, out = run(script, top)
        check("after the fix", code == 0 and out == "", f"{code}: {out}")
        code, out = run(script, os.path.join(top, "sub"))
        check("from a subfolder", code == 0 and out == "", f"{code}: {out}")

    print("\n".join(failures) or "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
