#!/usr/bin/env python3
"""Runs the developer programs as a newcomer first does: with --help, with an unknown option and
with bad values, and the demo on a damaged database.

--help prints the usage on standard output and ends with status 0; an unknown option or a bad
value prints a message on standard error and ends with status 2, before any work starts (each
run is bounded in time, so a program that starts its benchmark instead fails here). A damaged
database ends the demo with a message and status 1, never an abort. The demo's seeded plant
history follows the node's sign of grid power: negative while drawing from the grid.

Usage: usage_test.py bench BINARY...   (the benchmark programs)
       usage_test.py demo BINARY       (quenvor-demo)
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

# Bad command lines per program, beside the unknown option every program gets.
BAD = {
    "quenvor_fleet_remote_bench": [["abc"], ["5", "many"], ["0"], ["1", "2", "3"]],
    "quenvor_fleet_db_bench": [[".", "abc"], [".", "inf"], ["startup", ".", "lots"], ["startup", ".", "5", "x"]],
    "quenvor_http_server_bench": [["--seconds", "abc"], ["--connections"], ["--port", "70000"], ["stray"]],
    "quenvor_planner_bench": [["--days", "x"], ["--days", "2", "--families", "a,b"], ["--families", "d"],
                              ["--scenarios", "x"], ["--budget", "nan"], ["--intent", "other"], ["--runs"]],
    "quenvor_sim_bench": [["abc"], ["0"], ["2", "3"]],
    "quenvor_gateway_http_bench": [["http", "x"], ["cold-start", "-1"], ["nonsense"]],
    "quenvor_monitor_bench": [[], ["heartbeats", "x"], ["latest", "1", "2", "3", "cpu"], ["nonsense"]],
    "quenvor_alerts_bench": [["dir", "extra"], ["--readings", "x"], ["--readings", "5"], ["--readings"]],
    "quenvor_list_filters_bench": [[], ["nonsense"], ["store", ".", "x"], ["store", ".", "5", "extra"],
                                   ["http", "--cpu", "many"], ["http", "--cpu", "5000"], ["http", "--cpu"]],
    "quenvor_slow_readers_bench": [["--readers", "many"], ["--reopen", "2"], ["--fresh-path", "health"], ["stray"]],
    "quenvor_retention_live_bench": [["--readings", "x"], ["--clients", "1"], ["--limit"], ["--rounds", "0"]],
    "quenvor_agent_bench": [["extra"]],
    "quenvor_dashboard_bench": [["extra"]],
    # Google Benchmark programs: a flag of the library with a value it cannot read.
    "quenvor_json_bench": [["--benchmark_repetitions=many"]],
    "quenvor_job_queue_bench": [["--benchmark_repetitions=many"]],
    "quenvor_node_db_bench": [["--benchmark_repetitions=many"]],
    "quenvor_forecast_bench": [["--benchmark_repetitions=many"]],
    "quenvor-demo": [[], ["nonsense"], ["plan"], ["plan", "DIR", "soon"], ["show", "DIR", "-5"], ["seed", "DIR", "5"]],
}

TIMEOUT_S = 30


def run(binary, args):
    try:
        p = subprocess.run([binary] + args, capture_output=True, text=True, timeout=TIMEOUT_S,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, "", f"still running after {TIMEOUT_S} s"
    return p.returncode, p.stdout, p.stderr


def check(binary, scratch):
    name = os.path.basename(binary)
    problems = []

    def expect(args, status, stream_of_text):
        code, out, err = run(binary, args)
        shown = " ".join([name] + args)
        if code != status:
            problems.append(f"{shown}: status {code}, wanted {status}\n  stdout: {out[-300:]!r}\n  stderr: {err[-300:]!r}")
            return
        text = out if stream_of_text == "stdout" else err
        if not text.strip():
            problems.append(f"{shown}: nothing on {stream_of_text}")

    expect(["--help"], 0, "stdout")
    expect(["--no-such-option"], 2, "stderr")
    if name not in BAD:
        problems.append(f"{name}: no bad command lines listed in {os.path.basename(__file__)}")
    for args in BAD.get(name, []):
        expect([scratch if a == "DIR" else a for a in args], 2, "stderr")
    return problems


def damaged_database(binary, scratch):
    """The demo on a file that is no database, and on a folder without one."""
    problems = []
    damaged = os.path.join(scratch, "damaged")
    os.makedirs(damaged)
    with open(os.path.join(damaged, "chat.db"), "wb") as f:
        f.write(b"not a database, just text " * 200)
    missing = os.path.join(scratch, "missing")
    for folder, commands in ((damaged, (["seed"], ["plan", "1"], ["show", "1"])), (missing, (["plan", "1"], ["show", "1"]))):
        for command in commands:
            args = [command[0], folder] + command[1:]
            code, out, err = run(binary, args)
            shown = " ".join(["quenvor-demo"] + args)
            if code != 1 or "Error:" not in err:
                problems.append(f"{shown}: status {code}, wanted 1 and an error message\n  stderr: {err[-300:]!r}")
    return problems


def seeded_history(binary, scratch):
    """The plant history that `seed` writes, read as the node's nightly review reads it."""
    folder = os.path.join(scratch, "seeded")
    code, _, err = run(binary, ["seed", folder])
    if code != 0:
        return [f"quenvor-demo seed: status {code}\n  stderr: {err[-300:]!r}"]
    db = sqlite3.connect(os.path.join(folder, "chat.db"))
    rows = db.execute("SELECT timestamp, battery_soc, pv_power_w, battery_power_w, grid_power_w, house_load_w "
                      "FROM historical_plant_data").fetchall()
    db.close()
    problems = [] if rows else ["quenvor-demo seed: no plant history"]
    night = [r for r in rows if r[2] == 0 and r[3] == 0]
    if not night:
        problems.append("quenvor-demo seed: no history row without PV and battery power")
    for ts, _, pv, battery, grid, load in rows:
        # Without PV and battery the house draws all it uses from the grid: -load in the node's sign.
        if pv == 0 and battery == 0 and grid != -load:
            problems.append(f"quenvor-demo seed: history row {ts} has pv {pv}, battery {battery}, grid {grid}, load {load}; "
                            "wanted grid = -load")
            break
    return problems


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("bench", "demo"):
        print(__doc__, file=sys.stderr)
        return 2
    problems = []
    with tempfile.TemporaryDirectory(prefix="quenvor-usage-") as scratch:
        for binary in sys.argv[2:]:
            problems += check(binary, scratch)
        if sys.argv[1] == "demo":
            problems += damaged_database(sys.argv[2], scratch)
            problems += seeded_history(sys.argv[2], scratch)
    for p in problems:
        print(p)
    print(f"{len(sys.argv) - 2} programs checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
