// The MCP program driven by the official MCP client library over stdio,
// against a real broker: initialize, list the tools, call each of them, and
// check what comes back. Exit code 0 when every check holds, 77 when the run
// is skipped on purpose (MIRELOT_SKIP_INTEROP=1), 1 otherwise.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

if (process.env.MIRELOT_SKIP_INTEROP === "1") {
  console.log("skipped: MIRELOT_SKIP_INTEROP=1");
  process.exit(77);
}

let sdk;
try {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
  sdk = { Client, StdioClientTransport };
} catch (e) {
  console.error("the MCP client library is not installed next to this script (scripts/test installs it): " + e);
  process.exit(1);
}

const mcpProgram = process.env.MIRELOT_MCP;
const brokerProgram = process.env.MIRELOT_TEST_BROKER;
assert.ok(mcpProgram && brokerProgram, "MIRELOT_MCP and MIRELOT_TEST_BROKER must name the programs");

const folder = mkdtempSync(join(tmpdir(), "mirelot-interop-"));
const person = join(folder, "person");
const broker = spawn(brokerProgram, [person], { stdio: ["ignore", "inherit", "inherit"] });

async function until(condition, what) {
  for (let i = 0; i < 500; i++) {
    if (condition()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out waiting for " + what);
}

async function session(name, tool) {
  const client = new sdk.Client({ name: "mirelot-interop", version: "1.0.0" });
  const transport = new sdk.StdioClientTransport({
    command: mcpProgram,
    args: ["--tool", tool, "--name", name, "--data-dir", person],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: folder, MIRELOT_CONFIG_DIR: join(folder, "config") },
    stderr: "inherit",
  });
  await client.connect(transport);
  return client;
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

let failed = false;
let alpha, beta;
try {
  await until(() => existsSync(join(person, "bridge", "session.json")), "the broker's access file");
  alpha = await session("alpha", "Claude");
  beta = await session("beta", "codex");

  assert.deepEqual(alpha.getServerVersion(), { name: "mirelot", version: "0.1.0" });
  assert.ok(alpha.getServerCapabilities().tools);
  assert.match(alpha.getInstructions(), /^Mirelot carries messages between AI sessions/);

  const { tools } = await alpha.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["send_message", "read_inbox", "list_sessions"]);
  assert.deepEqual(tools[0].inputSchema.required, ["to", "text"]);

  const listed = await alpha.callTool({ name: "list_sessions", arguments: {} });
  assert.equal(listed.isError, false);
  const sessions = JSON.parse(textOf(listed));
  assert.equal(sessions.you, "alpha");
  assert.deepEqual(sessions.sessions.map((s) => s.name).sort(), ["alpha", "beta"]);
  assert.equal(sessions.sessions.find((s) => s.name === "beta").tool, "Codex");

  const sent = await alpha.callTool({ name: "send_message", arguments: { to: "beta", text: "Hello, beta" } });
  assert.equal(sent.isError, false, textOf(sent));
  assert.match(
    textOf(sent),
    /^Mirelot has message [0-9a-f]{32}\. It waits for the person's approval, and beta has not seen it\. Any answer arrives later: check read_inbox on a later turn\.$/,
  );

  const read = await beta.callTool({ name: "read_inbox", arguments: {} });
  assert.equal(read.isError, false);
  assert.equal(
    textOf(read),
    "No new messages.\n\nWaiting for the person's approval, which you cannot read or approve: 1.",
  );

  const refused = await alpha.callTool({ name: "send_message", arguments: { to: "alpha", text: "me" } });
  assert.equal(refused.isError, true);
  assert.equal(textOf(refused), "Not sent: a session cannot send to itself.");

  const bad = await alpha.callTool({ name: "send_message", arguments: { to: "beta" } });
  assert.equal(bad.isError, true);
  assert.equal(textOf(bad), "send_message needs to and text.");

  console.log("interop: initialize, tools/list and every tool checked");
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  await alpha?.close();
  await beta?.close();
  broker.kill("SIGTERM");
  await new Promise((r) => (broker.exitCode !== null ? r() : broker.on("exit", r)));
  rmSync(folder, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
