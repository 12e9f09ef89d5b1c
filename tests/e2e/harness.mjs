// Starts the real program headless with the simulated module in a scratch folder and opens
// Debian's Chromium on its page. Shared by the end-to-end tests and the screenshot script.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
const requireFromWeb = createRequire(path.join(root, "web", "package.json"));
const { chromium } = requireFromWeb("playwright-core");

export const pageUrl = "http://127.0.0.1:3000/";
export const browserPath = process.env.QUILLON_CHROMIUM ?? "/usr/bin/chromium";

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// "" when every listener on TCP `port` of this network namespace is held by `pid` or a process
// below it; otherwise who holds it. Another program on the fixed ports (a second test run on this
// machine, a user's quillon) would otherwise answer the page in place of our child.
export function listenerNotOf(pid, port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try {
      text = fs.readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== "0A") continue; // 0A: listening
      if (parseInt(f[1].slice(f[1].lastIndexOf(":") + 1), 16) === port) inodes.add(f[9]);
    }
  }
  if (inodes.size === 0) return `nothing listens on port ${port}`;
  const parentOf = (p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return -1;
    }
  };
  for (const inode of inodes) {
    const target = `socket:[${inode}]`;
    let holder = -1;
    for (const name of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      let fds = [];
      try {
        fds = fs.readdirSync(`/proc/${name}/fd`);
      } catch {
        continue;
      }
      if (fds.some((fd) => { try { return fs.readlinkSync(`/proc/${name}/fd/${fd}`) === target; } catch { return false; } })) {
        holder = Number(name);
        break;
      }
    }
    if (holder < 0) return `port ${port} is held by a process this test cannot see`;
    let p = holder;
    while (p > 1 && p !== pid) p = parentOf(p);
    if (p !== pid) return `port ${port} is held by process ${holder}, not by the test's child ${pid}`;
  }
  return "";
}

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Polls `check` until it gives something truthy, and gives that; fails after `timeoutMs`. For what
// the page cannot be asked to wait for: files on disk, counts, the service's side.
export async function eventually(what, check, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs `quillon --headless --demo --no-browser` until stop() is called; in a fresh folder unless
// `workdir` names one (stop({ keep: true }) leaves the folder for the next run).
export async function startProgram({ bin = process.env.QUILLON_BIN, workdir: given } = {}) {
  if (!bin || !fs.existsSync(bin)) throw new Error(`the program was not found: set QUILLON_BIN (got ${bin})`);
  for (const port of [3000, 8888]) {
    if (await canConnect(port)) throw new Error(`port ${port} is already in use; another program would answer the page`);
  }
  const workdir = given ?? fs.mkdtempSync(path.join(os.tmpdir(), "quillon-e2e-"));
  const out = fs.openSync(path.join(workdir, "program.out"), "a");
  const child = spawn(bin, ["--headless", "--demo", "--no-browser", "--workdir", workdir], {
    stdio: ["ignore", out, out],
    env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0" },
  });
  let exited = null;
  child.once("exit", (code, signal) => (exited = { code, signal }));
  const log = () => fs.readFileSync(path.join(workdir, "program.out"), "utf8");
  try {
    await until("the program's ports 3000 and 8888", async () => {
      if (exited) throw new Error(`quillon ended early (${JSON.stringify(exited)}):\n${log()}`);
      return (await canConnect(3000)) && (await canConnect(8888));
    }, 90_000);
    for (const port of [3000, 8888]) {
      const other = listenerNotOf(child.pid, port);
      if (other) throw new Error(`${other}; another program would answer the page`);
    }
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  }
  return {
    workdir,
    log,
    async stop({ keep = false } = {}) {
      if (!exited) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 15_000);
        await gone;
        clearTimeout(timer);
      }
      fs.closeSync(out);
      if (!keep) fs.rmSync(workdir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  // Small /dev/shm in containers, no GPU, and sound that may start without a click.
  const args = ["--disable-gpu", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: browserPath, headless: true, args });
}

// Every page that openPage opens reports its uncaught errors and console errors here; each test
// of a test file fails on any that it left (the screenshot script, run without the test runner,
// registers no hook).
const pageFaults = [];
const underTestRunner = !!process.env.NODE_TEST_CONTEXT || /\.test\.mjs$/.test(process.argv[1] ?? "");
if (underTestRunner) {
  afterEach(() => {
    if (pageFaults.length === 0) return;
    const faults = pageFaults.splice(0);
    throw new Error(`the page reported ${faults.length} error(s):\n${faults.join("\n")}`);
  });
}

// The one console error a page may show without a fault: the service not listening while the
// program is away, which the tests that stop it expect.
export const serviceAway = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:8888\/ws' failed/;

export function watchPage(page, allowConsole = []) {
  page.on("pageerror", (err) => pageFaults.push(`pageerror at ${page.url()}: ${err.stack ?? err.message}`));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    if (allowConsole.some((re) => re.test(text))) return;
    const at = msg.location();
    pageFaults.push(`console error at ${at.url}:${at.lineNumber}: ${text}`);
  });
}

// A page whose tab is already marked as reloaded, so that its one reload does not interrupt a
// test; the reload itself has a test of its own.
// `allowConsole` lists console errors (patterns) that the test expects, such as `serviceAway`.
export async function openPage(browser, { markReloaded = true, allowConsole = [], beforeGoto } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  context.on("page", (p) => watchPage(p, allowConsole));
  // Generous: a 2-core machine runs the sanitizer build.
  context.setDefaultTimeout(60_000);
  // Only the page's own documents: about:blank has no storage to mark and throws when asked.
  if (markReloaded) {
    await context.addInitScript(() => {
      if (window.location.protocol.startsWith("http")) window.sessionStorage.setItem("qn_refreshed_once", "1");
    });
  }
  const page = await context.newPage();
  if (beforeGoto) await beforeGoto(page);
  await page.goto(pageUrl);
  return { context, page };
}

// Small generated WAV files: a sine at `freq` Hz, `seconds` long.
export function makeWav({ rate = 44100, channels = 1, bits = 16, float = false, seconds = 0.25, freq = 440, extensible = false } = {}) {
  const frames = Math.round(rate * seconds);
  const bytesPer = bits / 8;
  const dataSize = frames * channels * bytesPer;
  const fmtSize = extensible ? 40 : 16;
  const buf = Buffer.alloc(12 + 8 + fmtSize + 8 + dataSize);
  let at = 0;
  buf.write("RIFF", at); at += 4;
  buf.writeUInt32LE(buf.length - 8, at); at += 4;
  buf.write("WAVE", at); at += 4;
  buf.write("fmt ", at); at += 4;
  buf.writeUInt32LE(fmtSize, at); at += 4;
  const tag = float ? 3 : 1;
  buf.writeUInt16LE(extensible ? 0xfffe : tag, at); at += 2;
  buf.writeUInt16LE(channels, at); at += 2;
  buf.writeUInt32LE(rate, at); at += 4;
  buf.writeUInt32LE(rate * channels * bytesPer, at); at += 4;
  buf.writeUInt16LE(channels * bytesPer, at); at += 2;
  buf.writeUInt16LE(bits, at); at += 2;
  if (extensible) {
    buf.writeUInt16LE(22, at); at += 2; // extension size
    buf.writeUInt16LE(bits, at); at += 2; // valid bits
    buf.writeUInt32LE(channels === 2 ? 3 : 4, at); at += 4; // channel mask
    buf.writeUInt16LE(tag, at); at += 2; // sub-format GUID, then its fixed tail
    Buffer.from([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71]).copy(buf, at);
    at += 14;
  }
  buf.write("data", at); at += 4;
  buf.writeUInt32LE(dataSize, at); at += 4;
  for (let i = 0; i < frames; i++) {
    // Louder towards the end, so that the preview rises.
    const x = Math.sin((2 * Math.PI * freq * i) / rate) * 0.8 * ((i + 1) / frames);
    for (let c = 0; c < channels; c++) {
      if (float) buf.writeFloatLE(x, at);
      else if (bits === 16) buf.writeInt16LE(Math.round(x * 32767), at);
      else if (bits === 24) buf.writeIntLE(Math.round(x * 8388607), at, 3);
      else if (bits === 32) buf.writeInt32LE(Math.round(x * 2147483647), at);
      else if (bits === 8) buf.writeUInt8(Math.round(x * 127) + 128, at);
      at += bytesPer;
    }
  }
  return buf;
}

// A RIFF file with a format chunk and no data chunk, which the service refuses.
export function wavWithoutData() {
  const buf = Buffer.alloc(12 + 8 + 16);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(buf.length - 8, 4);
  buf.write("WAVE", 8);
  buf.write("fmt ", 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(44100, 24);
  buf.writeUInt32LE(88200, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  return buf;
}

// Drops files onto an element as the desktop would.
export async function dropFiles(page, selector, files) {
  const payload = files.map((f) => ({ name: f.name, data: f.buffer.toString("base64") }));
  const dt = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bin = atob(f.data);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      dt.items.add(new File([bytes], f.name, { type: "audio/wav" }));
    }
    return dt;
  }, payload);
  await page.dispatchEvent(selector, "dragover", { dataTransfer: dt });
  await page.dispatchEvent(selector, "drop", { dataTransfer: dt });
}
