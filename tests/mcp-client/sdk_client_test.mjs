// Drives the built nimbrel-mcp with the official MCP TypeScript SDK client over stdio, with the
// Nimbrel application stopped, stood in for by a fake on its socket, and then running.
//
// Usage: node sdk_client_test.mjs <path of nimbrel-mcp> <path of nimbrel>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createHmac, randomBytes } from "node:crypto";
import { get, request } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [helperPath, appPath] = process.argv.slice(2);
assert.ok(helperPath && appPath, "usage: node sdk_client_test.mjs <nimbrel-mcp> <nimbrel>");

const NOT_RUNNING = "Nimbrel is not running. Start the Nimbrel app, then try again.";
const NO_PAGES =
  "no pages connected. The user joins a page by pasting the snippet (Nimbrel menu, Copy " +
  "Snippet) into its developer console, by clicking the Nimbrel bookmark on it, or by " +
  "clicking the Nimbrel extension's toolbar button in its tab.";

// A home folder of its own, so the helper's default socket path points inside it.
const home = mkdtempSync(join(tmpdir(), "nimbrel-sdk-"));
const socketPath = join(home, "Library/Application Support/Nimbrel/daemon.sock");

const KNOWN_VERSIONS = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"];

// Connects a client. With `version`, its initialize asks for that protocol revision instead of
// the SDK's newest; `negotiated()` is the revision the helper answered.
async function connectClient(version) {
  const transport = new StdioClientTransport({
    command: helperPath,
    args: [],
    env: { ...process.env, HOME: home },
    stderr: "pipe",
  });
  if (version) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) =>
      send(
        message.method === "initialize"
          ? { ...message, params: { ...message.params, protocolVersion: version } }
          : message,
        options,
      );
  }
  let negotiated;
  transport.setProtocolVersion = (v) => {
    negotiated = v;
  };
  const client = new Client({ name: "nimbrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  client.negotiated = () => negotiated;
  return client;
}

// One POST of `body` (JSON) to the app's port; resolves with the parsed answer.
function postJSON(path, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = request(
      {
        host: "127.0.0.1", port: 47074, path, method: "POST",
        headers: { Host: "127.0.0.1:47074", "Content-Length": Buffer.byteLength(text) },
      },
      (response) => {
        let answer = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => { answer += chunk; });
        response.on("end", () => {
          if (response.statusCode !== 200) reject(new Error(`${path} answered ${response.statusCode}: ${answer}`));
          else resolve(JSON.parse(answer));
        });
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}

// Joins a page to the running app as a program does (see the README's page handshake): the
// app proves the page key, the page proves it back and registers, and its event stream opens
// with the token it was given. Resolves with the page's id and a function that makes it leave.
async function joinPage() {
  const keyPath = join(home, "Library/Application Support/Nimbrel/page-key");
  const key = readFileSync(keyPath, "utf8").trim();
  const mac = (text) => createHmac("sha256", key).update(text).digest("base64url");
  const nonce = randomBytes(16).toString("base64url");
  const hello = await postJSON("/hello", { nonce });
  assert.equal(hello.proof, mac(`nimbrel-app\n${nonce}\n${hello.nonce}\n${hello.connector}`));
  const registered = await postJSON("/register", {
    nonce: hello.nonce, cnonce: nonce, proof: mac(`nimbrel-page\n${hello.nonce}\n${nonce}`),
    id: "", url: "http://site.test/a", title: "A page", ua: "sdk test", hidden: false,
  });
  return new Promise((resolve, reject) => {
    const stream = get(
      {
        host: "127.0.0.1", port: 47074, path: `/events?token=${registered.token}`,
        headers: { Host: "127.0.0.1:47074" },
      },
      (response) => {
        if (response.statusCode !== 200) reject(new Error(`/events answered ${response.statusCode}`));
        resolve({ id: registered.id, leave: () => stream.destroy() });
      },
    );
    stream.on("error", reject);
  });
}

// Stands in for the app on its socket: reads each connection's request line, records it, and
// writes the line `answer(request)` gives. Resolves with the requests seen and a function that
// stops it and removes the socket.
async function fakeApp(answer) {
  mkdirSync(dirname(socketPath), { recursive: true, mode: 0o700 });
  const requests = [];
  const server = createServer((socket) => {
    let line = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      line += chunk;
      const end = line.indexOf("\n");
      if (end < 0) return;
      const request = JSON.parse(line.slice(0, end));
      requests.push(request);
      socket.end(JSON.stringify(answer(request)) + "\n");
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(socketPath, resolve);
  });
  const stop = async () => {
    await new Promise((resolve) => server.close(resolve));
    rmSync(socketPath, { force: true });
  };
  return { requests, stop };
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
    // One version for both programs: the helper's is the app's.
    const appVersion = execFileSync(appPath, ["--version"], { env: { ...process.env, HOME: home } })
      .toString()
      .trim();
    assert.match(appVersion, /^[0-9]+(\.[0-9]+)*$/);
    assert.deepEqual(client.getServerVersion(), { name: "nimbrel", version: appVersion });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.negotiated(), "2025-11-25");
    assert.match(client.getInstructions(), /Call list_pages first/);
  });

  test("answers each known revision with itself and an unknown one with the newest", async () => {
    for (const [asked, answered] of [
      ...KNOWN_VERSIONS.map((v) => [v, v]),
      ["2099-01-01", "2025-11-25"],
    ]) {
      const other = await connectClient(asked);
      try {
        assert.equal(other.negotiated(), answered, asked);
        const { tools } = await other.listTools();
        const [listPages, evalTool] = tools;
        const annotated = answered >= "2025-03-26";
        const structured = answered >= "2025-06-18";
        assert.equal(listPages.annotations !== undefined, annotated, asked);
        assert.equal(listPages.title !== undefined, structured, asked);
        assert.equal(listPages.outputSchema !== undefined, structured, asked);
        assert.equal(evalTool.title !== undefined, structured, asked);
        const result = await other.callTool({ name: "list_pages", arguments: {} });
        assert.equal(result.structuredContent !== undefined, false, asked); // the app is stopped
        assert.equal(result.isError, true, asked);
      } finally {
        await other.close();
      }
    }
  });

  test("titles and annotations say what each tool does to the user's pages", async () => {
    const { tools } = await client.listTools();
    const [listPages, evalTool, navigate, screenshot] = tools;
    assert.equal(listPages.title, "List connected pages");
    assert.equal(evalTool.title, "Run JavaScript in a page");
    assert.deepEqual(listPages.annotations, {
      title: "List connected pages",
      readOnlyHint: true,
      openWorldHint: false,
    });
    assert.deepEqual(evalTool.annotations, {
      title: "Run JavaScript in a page",
      readOnlyHint: false,
      destructiveHint: true,
      idempotentHint: false,
      openWorldHint: true,
    });
    assert.equal(evalTool.outputSchema, undefined);
    assert.deepEqual(navigate.annotations, {
      title: "Navigate a page",
      readOnlyHint: false,
      destructiveHint: false,
      idempotentHint: false,
      openWorldHint: true,
    });
    assert.deepEqual(screenshot.annotations, {
      title: "Screenshot a page",
      readOnlyHint: true,
      destructiveHint: false,
      idempotentHint: true,
      openWorldHint: false,
    });
  });

  test("lists the tools with their schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["list_pages", "eval", "navigate", "screenshot"],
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
    const types = (tool) =>
      Object.fromEntries(Object.entries(tool.inputSchema.properties).map(([k, v]) => [k, v.type]));
    const [, , navigate, screenshot] = tools;
    assert.deepEqual(types(navigate), {
      page: "string", url: "string", action: "string", timeout_ms: "integer",
    });
    assert.deepEqual(navigate.inputSchema.properties.action.enum, ["back", "forward", "reload"]);
    assert.equal(navigate.inputSchema.required, undefined);
    assert.deepEqual(navigate.outputSchema.properties, {
      url: { type: "string" }, title: { type: "string" }, left: { type: "boolean" },
    });
    assert.deepEqual(types(screenshot), { page: "string", timeout_ms: "integer" });
    assert.equal(screenshot.outputSchema, undefined);
  });

  test("answers with the app stopped", async () => {
    for (const [name, args] of [
      ["list_pages", {}],
      ["eval", { code: "return 1" }],
      ["navigate", { url: "https://a.example/" }],
      ["screenshot", {}],
    ]) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.equal(textOf(result), NOT_RUNNING, name);
    }
    const bad = await client.callTool({ name: "eval", arguments: { code: "1", timeout_ms: 0 } });
    assert.equal(bad.isError, true);
    assert.equal(textOf(bad), "'timeout_ms' must be a positive integer");
    const nowhere = await client.callTool({ name: "navigate", arguments: {} });
    assert.equal(nowhere.isError, true);
    assert.match(textOf(nowhere), /^navigate needs either 'url'/);
  });

  test("a picture and a navigation's answer are what the SDK takes", async (t) => {
    // A 1x1 PNG.
    const png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
    const app = await fakeApp((request) => {
      const value = (v) => ({ ok: true, value: JSON.stringify(v) });
      if (request.op === "screenshot") return value({ png, width: 1, height: 1 });
      if (request.url) return value({ url: request.url, title: "B" });
      return value({ left: true });
    });
    t.after(app.stop);
    // The SDK checks structuredContent against the outputSchema it was given by listTools.
    await client.listTools();

    const shot = await client.callTool({ name: "screenshot", arguments: { page: "p1" } });
    assert.equal(shot.isError, false);
    assert.deepEqual(shot.content, [
      { type: "image", data: png, mimeType: "image/png" },
      { type: "text", text: "1x1 PNG" },
    ]);

    const loaded = await client.callTool({
      name: "navigate", arguments: { url: "https://b.example/", timeout_ms: 5000 },
    });
    assert.equal(loaded.isError, false);
    assert.deepEqual(loaded.structuredContent, { url: "https://b.example/", title: "B" });
    assert.deepEqual(JSON.parse(textOf(loaded)), loaded.structuredContent);

    const left = await client.callTool({ name: "navigate", arguments: { action: "back" } });
    assert.equal(left.isError, false);
    assert.deepEqual(left.structuredContent, { left: true });
    assert.match(textOf(left), /^The page is navigating\. It joined by the snippet/);

    assert.deepEqual(app.requests, [
      { op: "screenshot", page: "p1" },
      { op: "navigate", url: "https://b.example/", timeout_ms: 5000 },
      { op: "navigate", action: "back" },
    ]);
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
    assert.deepEqual(pages.structuredContent, { pages: [] });


    const evaluated = await client.callTool({ name: "eval", arguments: { code: "return 1" } });
    assert.equal(evaluated.isError, true);
    assert.equal(textOf(evaluated), "no such page connected (see list_pages)");

    // With a page: the SDK checks structuredContent against the advertised outputSchema itself
    // (callTool throws when it does not match), and the records are those of the text.
    await client.listTools();
    const joinedPage = await joinPage();
    t.after(joinedPage.leave);
    let listed;
    const joined = async () => {
      listed = await client.callTool({ name: "list_pages", arguments: {} });
      return listed.structuredContent?.pages.length === 1;
    };
    const deadline = Date.now() + 10000;
    while (!(await joined())) {
      assert.ok(Date.now() < deadline, "the page did not join");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const [page] = listed.structuredContent.pages;
    assert.equal(page.id, joinedPage.id);
    assert.equal(page.url, "http://site.test/a");
    assert.equal(page.title, "A page");
    assert.equal(typeof page.hidden, "boolean");
    assert.deepEqual(JSON.parse(textOf(listed)), listed.structuredContent.pages);
  });
});
