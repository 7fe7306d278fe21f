// Drives the built nimbrel-mcp with the official MCP TypeScript SDK client over stdio, with the
// Nimbrel application stopped and then running.
//
// Usage: node sdk_client_test.mjs <path of nimbrel-mcp> <path of nimbrel>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [helperPath, appPath] = process.argv.slice(2);
assert.ok(helperPath && appPath, "usage: node sdk_client_test.mjs <nimbrel-mcp> <nimbrel>");

const NOT_RUNNING = "Nimbrel is not running. Start the Nimbrel app, then try again.";
const NO_PAGES =
  "no pages connected. Copy the connector from the Nimbrel menu and paste it into the page's " +
  "developer console.";

// A home folder of its own, so the helper's default socket path points inside it.
const home = mkdtempSync(join(tmpdir(), "nimbrel-sdk-"));
const socketPath = join(home, "Library/Application Support/Nimbrel/daemon.sock");

async function connectClient() {
  const transport = new StdioClientTransport({
    command: helperPath,
    args: [],
    env: { ...process.env, HOME: home },
    stderr: "pipe",
  });
  const client = new Client({ name: "nimbrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// Whether something accepts connections on the Unix socket at `path`.
function accepts(path) {
  return new Promise((resolve) => {
    const socket = connect(path);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

async function waitForSocket(path, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await accepts(path))) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

async function waitFor(condition, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

describe("nimbrel-mcp under the MCP SDK client", () => {
  let client;
  before(async () => {
    client = await connectClient();
  });
  after(async () => {
    await client?.close();
    rmSync(home, { recursive: true, force: true });
  });

  test("initializes and names itself", () => {
    assert.deepEqual(client.getServerVersion(), { name: "nimbrel", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  test("lists both tools with their schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["list_pages", "eval"],
    );
    assert.deepEqual(tools[0].inputSchema, {
      type: "object",
      properties: {},
      additionalProperties: false,
    });
    assert.deepEqual(tools[1].inputSchema.required, ["code"]);
    assert.deepEqual(
      Object.fromEntries(
        Object.entries(tools[1].inputSchema.properties).map(([k, v]) => [k, v.type]),
      ),
      { code: "string", page: "string", timeout_ms: "integer" },
    );
    assert.equal(tools[1].inputSchema.additionalProperties, false);
    assert.match(tools[1].description, /^Run JavaScript in a connected page/);
  });

  test("answers with the app stopped", async () => {
    for (const [name, args] of [
      ["list_pages", {}],
      ["eval", { code: "return 1" }],
    ]) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.equal(textOf(result), NOT_RUNNING, name);
    }
    const bad = await client.callTool({ name: "eval", arguments: { code: "1", timeout_ms: 0 } });
    assert.equal(bad.isError, true);
    assert.equal(textOf(bad), "'timeout_ms' must be a positive integer");
  });

  test("answers with the app running", async (t) => {
    const app = spawn(appPath, [], { env: { ...process.env, HOME: home }, stdio: "ignore" });
    t.after(async () => {
      app.kill("SIGTERM");
      await waitFor(() => app.exitCode !== null || app.signalCode !== null, 10000);
    });
    assert.ok(await waitForSocket(socketPath, 10000), "the app does not answer on its socket");

    const pages = await client.callTool({ name: "list_pages", arguments: {} });
    assert.equal(pages.isError, false);
    assert.equal(textOf(pages), NO_PAGES);

    const evaluated = await client.callTool({ name: "eval", arguments: { code: "return 1" } });
    assert.equal(evaluated.isError, true);
    assert.equal(textOf(evaluated), "no such page connected (see list_pages)");
  });
});
