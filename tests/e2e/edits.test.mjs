// Sample edits, details and folder drops end to end: the page on the real program with its
// simulated module. One program for the whole file; the tests run in order and each leaves the
// library as the next expects it.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, root, startProgram, wavWithoutData } from "./harness.mjs";

const axeSource = fs.readFileSync(createRequire(path.join(root, "web", "package.json")).resolve("axe-core/axe.min.js"), "utf8");

const long = 60_000;
// The page's edit constants: -0.3 dBFS in 16-bit steps, the -60 dBFS threshold, 5 ms kept.
const normalisePeak = Math.round(32768 * 10 ** (-0.3 / 20));
const threshold = 32768 * 10 ** (-60 / 20);
const keepMs = 5;

let browser;
let program;
let context;
let page;

before(async () => {
  browser = await launchBrowser();
  program = await startProgram();
  ({ context, page } = await openPage(browser));
  await connected(page);
});
after(async () => {
  await context?.close();
  await browser?.close();
  await program?.stop();
});

const connected = (p) => p.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (name, p = page) => p.getByRole("listitem", { name, exact: true });
const notices = (p = page) => p.getByRole("status");
const notice = (text, p = page) => notices(p).filter({ hasText: text });
const shownNames = (p = page) => p.getByRole("list", { name: "Wave files" }).getByTestId("wave-name").allTextContents();

function readJson(name) {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, name), "utf8"));
  } catch {
    return null;
  }
}
const stored = (name) => readJson("waveLib.json")?.WaveSamples?.find((s) => s.FileName === name);

// The 16-bit samples the library holds for `name` (its own data, without the fill).
function storedSamples(name) {
  const e = stored(name);
  const data = fs.readFileSync(path.join(program.workdir, "waveLibData"));
  return Array.from({ length: e.LoopEnd / 2 }, (_, i) => data.readInt16LE(e.Offset + i * 2));
}

function samplesOf(wav) {
  const at = wav.indexOf("data") + 8;
  const n = wav.readUInt32LE(at - 4) / 2;
  return Array.from({ length: n }, (_, i) => wav.readInt16LE(at + i * 2));
}

// A 16-bit mono WAV of the given samples.
function wavOf(samples, rate) {
  const buf = Buffer.alloc(44 + samples.length * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(buf.length - 8, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((s, i) => buf.writeInt16LE(s, 44 + i * 2));
  return buf;
}

// axe-core's WCAG 2 A/AA and best-practice findings over the page as it is once transitions ended.
async function axeFindings() {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity));
  // Evaluated by the browser itself, as the page's policy refuses inline scripts.
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(`${axeSource}\n;true`);
  const tags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] }), tags);
  return result.violations.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.html.slice(0, 100)).join(", ")}`);
}

async function importFiles(files, p = page) {
  await p.getByTestId("import-input").setInputFiles(files.map((f) => ({ mimeType: "audio/wav", ...f })));
}

async function dismissAll(p = page) {
  while ((await notices(p).count()) > 0) await notices(p).first().getByRole("button", { name: "Dismiss notice" }).click();
}

// The page's own socket is busy with its flows: a second one asks the service directly.
async function getWaveFile(name) {
  return page.evaluate(
    (name) =>
      new Promise((ok, fail) => {
        const ws = new WebSocket("ws://127.0.0.1:8888/ws");
        ws.onopen = () => ws.send(JSON.stringify({ command: "getWaveFile", payload: name }));
        ws.onerror = () => fail(new Error("socket error"));
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          if (m.command !== "getWaveFile") return;
          ws.close();
          ok(m.payload);
        };
      }),
    name,
  );
}

test("each row shows its length, rate and size; the list sorts by name, length and size", async () => {
  await importFiles([
    { name: "b-long.wav", buffer: makeWav({ rate: 22050, seconds: 1 }) },
    { name: "a-short.wav", buffer: makeWav({ rate: 44100, seconds: 0.1 }) },
    { name: "c-mid.wav", buffer: makeWav({ rate: 8000, seconds: 0.5 }) },
  ]);
  const names = ["b-long.wav", "a-short.wav", "c-mid.wav"];
  await eventually("the three stored", () => names.every(stored));
  for (const name of names) {
    const e = stored(name);
    const secs = e.LoopEnd / 2 / e.SampleRate;
    const expected = `${secs.toFixed(2)} s · ${Number((e.SampleRate / 1000).toFixed(3))} kHz · ${Math.ceil(e.Length / 1024)} KB`;
    await eventually(`${name}'s details`, async () => (await row(name).getByTestId("wave-details").textContent()) === expected);
  }
  const sort = page.getByLabel("Sort wave files");
  const by = (key) => [...names].sort((x, y) => key(stored(x)) - key(stored(y)) || names.indexOf(x) - names.indexOf(y)).map((n) => n.replace(".wav", ""));
  for (const [option, expected] of [
    ["Name A-Z", ["a-short", "b-long", "c-mid"]],
    ["Shortest first", by((e) => e.LoopEnd / 2 / e.SampleRate)],
    ["Largest first", by((e) => -e.Length)],
    ["Library order", ["b-long", "a-short", "c-mid"]],
  ]) {
    await sort.selectOption({ label: option });
    assert.deepEqual(await shownNames(), expected, option);
  }
  assert.deepEqual(await axeFindings(), [], "the list with its details and sort control");
  // The orders differ, so each one was really applied.
  assert.notDeepEqual(by((e) => e.LoopEnd / 2 / e.SampleRate), by((e) => -e.Length).reverse());
});

test("edits at import: trim and normalise chosen in the dialog, kept as defaults for the next import", async () => {
  await dismissAll();
  // 0.1 s of silence, 0.2 s of a quarter-scale tone, 0.1 s of near-silence (below -60 dBFS).
  const rate = 44100;
  const source = [];
  for (let i = 0; i < 4410; i++) source.push(0);
  for (let i = 0; i < 8820; i++) source.push(Math.round(8192 * Math.sin((2 * Math.PI * 440 * i) / rate)));
  for (let i = 0; i < 4410; i++) source.push(i % 2 ? 20 : -20);
  await page.getByLabel("Edit samples at import").check();
  await importFiles([{ name: "tone.wav", buffer: wavOf(source, rate) }]);
  const dialog = page.getByRole("dialog", { name: "Import tone.wav" });
  await visible(dialog);
  await visible(dialog.getByTestId("edit-before").getByText("Before: 0.40 s, peak -12.0 dBFS"));
  await dialog.getByLabel("Trim silence (below -60 dBFS, 5 ms kept)").check();
  await dialog.getByLabel("Normalise to -0.3 dBFS").check();
  await visible(dialog.getByTestId("edit-after").getByText(/^After: 0\.21 s, peak -0\.3 dBFS$/));
  await dialog.getByLabel("Keep these edits as the defaults of the next imports").check();
  assert.deepEqual(await axeFindings(), [], "the import's edits dialog");
  await dialog.getByRole("button", { name: "Import" }).click();
  await gone(dialog);

  await eventually("tone stored", () => stored("tone.wav"));
  const got = storedSamples("tone.wav");
  // What the trim keeps, found here from the source itself.
  const first = source.findIndex((x) => Math.abs(x) > threshold);
  const last = source.length - 1 - [...source].reverse().findIndex((x) => Math.abs(x) > threshold);
  const keep = Math.round((rate * keepMs) / 1000);
  const kept = source.slice(Math.max(0, first - keep), Math.min(source.length, last + 1 + keep));
  assert.equal(got.length, kept.length, "trimmed to the sound and its margins");
  assert.equal(Math.max(...got.map(Math.abs)), normalisePeak, "the peak is -0.3 dBFS exactly");
  const ratio = normalisePeak / Math.max(...kept.map(Math.abs));
  got.forEach((x, i) => assert.ok(Math.abs(x - kept[i] * ratio) <= 1.5, `sample ${i}: ${x} vs ${kept[i] * ratio}`));

  // The next import starts from the kept choice; cancelled, it imports nothing.
  await importFiles([{ name: "other.wav", buffer: makeWav() }]);
  const next = page.getByRole("dialog", { name: "Import other.wav" });
  await visible(next);
  assert.equal(await next.getByLabel("Trim silence (below -60 dBFS, 5 ms kept)").isChecked(), true);
  assert.equal(await next.getByLabel("Normalise to -0.3 dBFS").isChecked(), true);
  await next.getByRole("button", { name: "Cancel" }).click();
  await gone(next);
  assert.equal(await row("other.wav").count(), 0);
  await page.getByLabel("Edit samples at import").uncheck();
});

async function placeAndSave(name) {
  await row(name).dragTo(page.getByTestId("pad-1-top"));
  await row(name).dragTo(page.getByTestId("pad-2-bottom"));
  await visible(page.getByTestId("pad-2-bottom").getByText(name.replace(".wav", ""), { exact: true }));
  await page.getByRole("button", { name: "Save" }).click();
  await visible(notice("Saved"));
}

const layersNaming = (name) =>
  (readJson("slib.json")?.kits ?? []).flatMap((k) => k.pads.flatMap((p, i) => p.Samples.flatMap((s, j) => (s.name === name ? [`${i + 1}:${j}`] : []))));

test("a library sample edited in place: the pads keep it, the module gets it by sync, getWaveFile gives it back", async () => {
  await dismissAll();
  await importFiles([{ name: "kick.wav", buffer: makeWav({ freq: 80, seconds: 0.5 }) }]);
  await visible(row("kick.wav"));
  await eventually("kick stored", () => stored("kick.wav"));
  await placeAndSave("kick.wav");
  await eventually("kick saved on two layers", () => layersNaming("kick.wav").length === 2);
  const before = storedSamples("kick.wav");
  const entryBefore = stored("kick.wav");

  await row("kick.wav").getByRole("button", { name: "Edit kick.wav" }).click();
  const dialog = page.getByRole("dialog", { name: "Edit kick" });
  await visible(dialog.getByTestId("edit-before"));
  await dialog.getByLabel("Gain (dB)").fill("-6");
  await dialog.getByLabel("Fade out (ms)").fill("50");
  const afterText = dialog.getByTestId("edit-after").getByText(/^After: 0\.50 s, peak -\d+\.\d dBFS$/);
  await eventually("the after text follows the edits", async () => (await afterText.textContent().catch(() => "")) !== (await dialog.getByTestId("edit-before").textContent()).replace("Before", "After"));
  assert.deepEqual(await axeFindings(), [], "a library sample's edits dialog");
  const previewPeak = Number(/peak (-[\d.]+) dBFS/.exec(await afterText.textContent())[1]);
  await dialog.getByRole("button", { name: "Replace" }).click();
  await visible(notice("kick was replaced by its edited sample"));

  // The pads kept it, on the page and in the service's kits.
  await visible(page.getByTestId("pad-1-top").getByText("kick", { exact: true }));
  await visible(page.getByTestId("pad-2-bottom").getByText("kick", { exact: true }));
  await eventually("kick saved on both layers again", () => layersNaming("kick.wav").length === 2);
  const e = stored("kick.wav");
  assert.equal(e.LoopEnd, entryBefore.LoopEnd, "same length: the block fill was not taken for sound");
  const after = storedSamples("kick.wav");
  const gain = 10 ** (-6 / 20);
  const fade = Math.round((44100 * 50) / 1000);
  after.forEach((x, i) => {
    const j = i - (after.length - fade);
    const f = j < 0 ? 1 : (fade - 1 - j) / fade;
    assert.ok(Math.abs(x - before[i] * gain * f) <= 1.5, `sample ${i}: ${x} vs ${before[i] * gain * f}`);
  });
  assert.equal(after[after.length - 1], 0, "the fade ends in silence");
  const peak = 20 * Math.log10(Math.max(...after.map(Math.abs)) / 32768);
  assert.equal(previewPeak, Number(peak.toFixed(1)), "the preview showed what was stored");

  // Synced to the module in download mode.
  await page.getByLabel("Download Mode").click();
  await eventually("download mode", async () => (await page.getByTestId("value-Current Mode").textContent()) === "Download");
  await page.getByRole("button", { name: "Sync" }).click();
  const ask = page.getByRole("dialog", { name: "Switch to Normal Mode" });
  await visible(ask);
  const log = fs.readFileSync(path.join(program.workdir, "log"), "utf8");
  assert.match(log, /User sdata UpdateProgress done/);
  assert.deepEqual(layersNaming("kick.wav"), ["1:0", "2:1"], "the synced kits play it where it was placed");

  const wav = Buffer.from(await getWaveFile("kick.wav"), "base64");
  assert.equal(wav.readUInt32LE(24), e.SampleRate);
  assert.deepEqual(samplesOf(wav).slice(0, e.LoopEnd / 2), after, "getWaveFile gives the edited sample");
  await ask.getByRole("button", { name: "Switch to Normal" }).click();
  await gone(ask);
  await eventually("normal mode", async () => (await page.getByTestId("value-Current Mode").textContent()) === "Normal");
});

test("a refused edit: the old sample is put back under its name, on its pads, and the page says why", async () => {
  await dismissAll();
  const before = storedSamples("kick.wav");
  // A page whose first import of kick after a delete carries a stereo file, which the service
  // refuses as it would any: the page then sends the old sample again.
  const stereo = makeWav({ channels: 2 }).toString("base64");
  const other = await openPage(browser, {
    beforeGoto: (p) =>
      p.routeWebSocket("ws://127.0.0.1:8888/ws", (ws) => {
        const server = ws.connectToServer();
        let deleted = false;
        let tampered = false;
        ws.onMessage((m) => {
          const c = JSON.parse(m);
          if (c.command === "waveDelete" && c.payload === "kick.wav") deleted = true;
          if (c.command === "waveImport" && deleted && !tampered) {
            tampered = true;
            return server.send(JSON.stringify({ command: "waveImport", payload: JSON.stringify({ fileName: "kick.wav", data: stereo }) }));
          }
          server.send(m);
        });
        server.onMessage((m) => ws.send(m));
      }),
  });
  try {
    const p = other.page;
    await connected(p);
    await visible(p.getByTestId("pad-1-top").getByText("kick", { exact: true }));
    await row("kick.wav", p).getByRole("button", { name: "Edit kick.wav" }).click();
    const dialog = p.getByRole("dialog", { name: "Edit kick" });
    await visible(dialog.getByTestId("edit-before"));
    await dialog.getByLabel("Normalise to -0.3 dBFS").check();
    await dialog.getByRole("button", { name: "Replace" }).click();
    const said = notice("kick was not changed: the service refused the edited sample", p);
    await visible(said);
    await visible(said.getByText("Service: invalid number of channels: 2"));
    await eventually("kick back in the list", () => stored("kick.wav"));
    assert.deepEqual(storedSamples("kick.wav"), before, "the old sample's bytes are back");
    await eventually("kick saved on both layers again", () => layersNaming("kick.wav").length === 2);
    await visible(p.getByTestId("pad-2-bottom").getByText("kick", { exact: true }));
    await visible(row("kick.wav", p));
  } finally {
    await other.context.close();
  }
});

// Drops a folder of the disk on the list, as the desktop's file manager would.
async function dropFolder(dir) {
  const cdp = await context.newCDPSession(page);
  const box = await page.getByRole("list", { name: "Wave files" }).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: [dir], dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, ...at, data });
  await cdp.detach();
}

test("a dropped folder imports every audio file in it and its subfolders, told in one notice", async () => {
  await dismissAll();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-folder-"));
  const drums = path.join(root, "Drums");
  const put = (rel, bytes) => {
    fs.mkdirSync(path.dirname(path.join(drums, rel)), { recursive: true });
    fs.writeFileSync(path.join(drums, rel), bytes);
  };
  put("snare2.wav", makeWav({ freq: 200 }));
  put("wide.wav", makeWav({ channels: 2 })); // converted
  put("deep.wav", makeWav({ bits: 24 })); // converted
  put("kick.wav", makeWav()); // already in the library: refused
  put("notes.txt", "not a sound"); // skipped
  put("Sub/hat2.wav", makeWav({ freq: 3000 }));
  put("Sub/broken.wav", wavWithoutData()); // refused by the service
  put("Sub/Deeper/crash2.wav", makeWav({ freq: 5000 }));
  try {
    await dropFolder(drums);
    const said = notice('Folder "Drums": 5 imported, 2 converted, 2 refused, 1 other file skipped');
    await visible(said);
    assert.equal(await notices().count(), 1, "one notice for the whole folder");
    const lines = await said.getByRole("listitem").allTextContents();
    assert.deepEqual(lines.sort(), ["broken.wav: Data chunk is not found", "kick.wav: Wave file 'kick.wav' already exists in library"]);
    for (const name of ["snare2.wav", "wide.wav", "deep.wav", "hat2.wav", "crash2.wav"]) {
      await visible(row(name));
      await eventually(`${name} stored`, () => stored(name));
    }
    assert.equal(stored("wide.wav").SampleRate, 44100);
    assert.equal(await row("broken.wav").count(), 0);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
