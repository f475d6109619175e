// Checks the loopback libSQL stand-in against the official JavaScript client, by hand:
//   dir=$(mktemp -d) && (cd "$dir" && npm install @libsql/client) &&
//   NODE_PATH="$dir/node_modules" node \
//     quenvor_base/tests/libsql/standin_js_client_check.mjs
// Starts the stand-in (python3) on a temporary file, then runs what the gateway's remote backend
// relies on through the client: values of every type, a batch whose steps run on conditions
// (the client's own BEGIN ... COMMIT with a failing step in the middle), an interactive
// transaction on one stream, a statement text of several statements, and the stand-in's
// counters and per-request delay. Prints "N passed, N failed" and exits 1 on a failure.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(join(process.env.NODE_PATH ?? ".", "noop.js"));
const { createClient } = require("@libsql/client");
const here = dirname(fileURLToPath(import.meta.url));
const token = "js-check-token";

function start(args) {
  const child = spawn("python3", [join(here, "libsql_standin.py"), ...args], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve) => child.stdout.once("data", (d) => resolve({ child, port: Number(String(d).trim()) })));
}

let passed = 0, failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}
function same(a, b, what) {
  const x = JSON.stringify(a, (_, v) => (typeof v === "bigint" ? `${v}n` : v));
  const y = JSON.stringify(b, (_, v) => (typeof v === "bigint" ? `${v}n` : v));
  if (x !== y) throw new Error(`${what}: ${x} != ${y}`);
}
async function stats(port) {
  return (await fetch(`http://127.0.0.1:${port}/stats`)).json();
}

const dir = mkdtempSync(join(tmpdir(), "standin-js-"));
const { child, port } = await start([join(dir, "db"), token]);
const url = `http://127.0.0.1:${port}`;
const client = createClient({ url, authToken: token, intMode: "bigint" });

await check("values of every type round-trip", async () => {
  await client.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)");
  await client.execute({ sql: "INSERT INTO t VALUES (?, ?, ?, ?, ?)", args: [-9007199254740993n, 1.5, "zł\"\n", new Uint8Array([0, 1, 255]), null] });
  const rs = await client.execute("SELECT i, r, s, b, n FROM t");
  same(rs.columns, ["i", "r", "s", "b", "n"], "columns");
  const row = rs.rows[0];
  same([row.i, row.r, row.s, [...new Uint8Array(row.b)], row.n], [-9007199254740993n, 1.5, "zł\"\n", [0, 1, 255], null], "row");
});

await check("a write batch runs on conditions and rolls back at a failing step", async () => {
  await client.execute("CREATE TABLE u (v TEXT UNIQUE)");
  await client.batch(["INSERT INTO u VALUES ('a')", "INSERT INTO u VALUES ('b')"], "write");
  let refused = null;
  try {
    await client.batch(["INSERT INTO u VALUES ('c')", "INSERT INTO u VALUES ('a')", "INSERT INTO u VALUES ('d')"], "write");
  } catch (e) {
    refused = e;
  }
  if (!refused || !/UNIQUE constraint failed/.test(String(refused.message))) throw new Error(`expected the constraint failure, got ${refused}`);
  const rs = await client.execute("SELECT v FROM u ORDER BY v");
  same(rs.rows.map((r) => r.v), ["a", "b"], "rows after the refused batch");
});

await check("an interactive transaction spans calls on one stream", async () => {
  const tx = await client.transaction("write");
  await tx.execute("INSERT INTO u VALUES ('t')");
  const inside = await tx.execute("SELECT COUNT(*) AS n FROM u");
  same(inside.rows[0].n, 3n, "count inside");
  const other = createClient({ url, authToken: token, intMode: "bigint" });
  same((await other.execute("SELECT COUNT(*) AS n FROM u")).rows[0].n, 2n, "count elsewhere");
  other.close();
  await tx.rollback();
  same((await client.execute("SELECT COUNT(*) AS n FROM u")).rows[0].n, 2n, "count after rollback");
});

await check("a text of several statements", async () => {
  await client.executeMultiple("CREATE TABLE w (x); INSERT INTO w VALUES (1); INSERT INTO w VALUES (2);");
  same((await client.execute("SELECT SUM(x) AS s FROM w")).rows[0].s, 3n, "sum");
});

await check("a refused token", async () => {
  const bad = createClient({ url, authToken: "wrong", intMode: "bigint" });
  let refused = false;
  try {
    await bad.execute("SELECT 1");
  } catch {
    refused = true;
  }
  bad.close();
  if (!refused) throw new Error("the wrong token was accepted");
});

await check("counters and the per-request delay", async () => {
  const before = await stats(port);
  await client.execute("SELECT 1");
  const after = await stats(port);
  if (!(after.http_requests > before.http_requests && after.statements === before.statements + 1)) {
    throw new Error(`counters ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
  }
  const slow = await start([join(dir, "db"), token, "delay-ms=50"]);
  const c = createClient({ url: `http://127.0.0.1:${slow.port}`, authToken: token });
  const t0 = Date.now();
  await c.execute("SELECT 1");
  const ms = Date.now() - t0;
  c.close();
  slow.child.kill();
  if (ms < 50) throw new Error(`answered in ${ms} ms despite a 50 ms delay`);
});

client.close();
child.kill();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
