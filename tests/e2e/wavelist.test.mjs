// The wave list end to end: AIFF imports, the keyboard, notices, storage against the import
// limit, and a library of 3,000 samples. One program for the whole file; the tests run in order
// and each leaves the library as the next expects it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, pageUrl, startProgram, wavWithoutData } from "./harness.mjs";

const long = 60_000;
const MB = 1_048_576;
// The wave list's row height in pixels (web/src/ui/WaveList.tsx).
const rowHeight = 92;

let browser;
let program;
let page;
let context;
// Page errors fail the test that was running.
const pageErrors = [];

before(async () => {
  browser = await launchBrowser();
  program = await startProgram();
  ({ context, page } = await openPage(browser));
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
  await connected(page);
});
after(async () => {
  await context?.close();
  await browser?.close();
  await program?.stop();
  assert.deepEqual(pageErrors, [], "no page errors");
});

const connected = (p) => p.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (name) => page.getByRole("listitem", { name, exact: true });
const notices = () => page.getByRole("status");
const notice = (text) => notices().filter({ hasText: text });

function waveLib() {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, "waveLib.json"), "utf8"));
  } catch {
    return null;
  }
}
const stored = (name) => waveLib()?.WaveSamples?.find((s) => s.FileName === name);

async function importFiles(files) {
  await page.getByTestId("import-input").setInputFiles(files.map((f) => ({ mimeType: "audio/aiff", ...f })));
}

async function dismissAll() {
  while ((await notices().count()) > 0) await notices().first().getByRole("button", { name: "Dismiss notice" }).click();
}

// An AIFF or AIFF-C file of the given integer samples (frame by frame, channel by channel).
function aiff({ form = "AIFF", type = "NONE", channels = 1, bits = 16, rate = 44100, frames }) {
  const bytes = Math.ceil(bits / 8);
  const ssnd = Buffer.alloc(8 + 8 + frames.length * bytes);
  ssnd.write("SSND", 0);
  ssnd.writeUInt32BE(ssnd.length - 8, 4);
  let at = 16;
  const little = type === "sowt" || type === "42ni" || type === "23ni";
  for (const x of frames) {
    if (little) ssnd.writeIntLE(x, at, bytes);
    else ssnd.writeIntBE(x, at, bytes);
    at += bytes;
  }
  const commBody = Buffer.alloc(form === "AIFC" ? 24 : 18);
  commBody.writeUInt16BE(channels, 0);
  commBody.writeUInt32BE(frames.length / channels, 2);
  commBody.writeUInt16BE(bits, 6);
  const exp = Math.floor(Math.log2(rate));
  commBody.writeUInt16BE(16383 + exp, 8);
  commBody.writeUInt32BE(Math.round((rate / 2 ** exp) * 2 ** 31), 10);
  if (form === "AIFC") commBody.write(type, 18);
  const comm = Buffer.concat([Buffer.from("COMM"), Buffer.alloc(4), commBody]);
  comm.writeUInt32BE(commBody.length, 4);
  const body = Buffer.concat([Buffer.from(form), comm, ssnd]);
  const head = Buffer.alloc(8);
  head.write("FORM", 0);
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
}

function sine(n, { amp = 30000, period = 37, channels = 1 } = {}) {
  const out = [];
  for (let i = 0; i < n; i++) for (let c = 0; c < channels; c++) out.push(Math.round(amp * Math.sin((2 * Math.PI * i) / period + c)) + 0); // no -0
  return out;
}

test("AIFF and AIFF-C are read by the page; a conversion that changed nothing is not announced", async () => {
  const tone = sine(4000);
  await importFiles([
    { name: "tone.aiff", buffer: aiff({ frames: tone }) },
    { name: "wide.aifc", buffer: aiff({ form: "AIFC", type: "in24", channels: 2, bits: 24, rate: 96000, frames: sine(9600, { amp: 4_000_000, channels: 2 }) }) },
    { name: "small.aifc", buffer: aiff({ form: "AIFC", type: "sowt", frames: sine(2000), rate: 22050 }) },
    // Extensible WAV in the module's own sample form: decoded and written again, unchanged.
    { name: "ext.wav", buffer: makeWav({ extensible: true }), mimeType: "audio/wav" },
  ]);
  await visible(notice("wide.aifc: converted from 24-bit stereo 96 kHz to 16-bit mono 48 kHz"));
  for (const name of ["tone.wav", "wide.wav", "small.wav", "ext.wav"]) await visible(row(name));
  await eventually("all four stored", () => ["tone.wav", "wide.wav", "small.wav", "ext.wav"].every(stored));
  const texts = await notices().allTextContents();
  assert.deepEqual(texts.filter((t) => /tone|small|ext|cannot/.test(t)), [], "only the real conversion is announced");

  // The 16-bit samples reach the module exactly as the AIFF held them.
  const t = stored("tone.wav");
  assert.equal(t.SampleRate, 44100);
  assert.equal(t.LoopEnd, tone.length * 2);
  const data = fs.readFileSync(path.join(program.workdir, "waveLibData"));
  const got = Array.from({ length: tone.length }, (_, i) => data.readInt16LE(t.Offset + i * 2));
  assert.deepEqual(got, tone);
  assert.equal(stored("small.wav").SampleRate, 22050);
  assert.equal(stored("wide.wav").SampleRate, 48000);
  assert.equal(stored("wide.wav").LoopEnd, 4800 * 2);
  await dismissAll();
});

async function focused() {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = el ? getComputedStyle(el) : null;
    return {
      name: el?.getAttribute("aria-label") ?? el?.getAttribute("placeholder") ?? el?.tagName,
      current: el?.getAttribute("aria-current"),
      ring: style ? style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1 : false,
    };
  });
}

test("the keyboard: rows and the trash are tab stops, a row is selected and deleted, the focus shows", async () => {
  // Library order: tone, wide, small, ext.
  await page.getByPlaceholder("Search wave files...").focus();
  await page.keyboard.press("Tab");
  assert.deepEqual(await focused(), { name: "Drag files here to delete, or press Enter to delete the selected sample", current: null, ring: true });
  assert.equal(await page.getByTestId("trash").getAttribute("aria-disabled"), "true");
  await page.keyboard.press("Tab");
  assert.deepEqual(await focused(), { name: "tone.wav", current: null, ring: true });
  // Enter on the trash with nothing selected deletes nothing.
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");

  // Arrows move the focus and the selection together; Delete deletes the selected sample.
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await focused(), { name: "wide.wav", current: "true", ring: true });
  await page.keyboard.press("Delete");
  await gone(row("wide.wav"));
  await eventually("wide.wav deleted", () => !stored("wide.wav"));
  assert.ok(stored("tone.wav") && stored("small.wav"), "only the selected sample went");
  // The focus stays in the list, on the row that took the deleted one's place.
  assert.deepEqual(await focused(), { name: "small.wav", current: null, ring: true });

  // Space selects; the trash deletes what is selected.
  await page.keyboard.press(" ");
  assert.equal(await row("small.wav").getAttribute("aria-current"), "true");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await focused()).name, "Drag files here to delete, or press Enter to delete the selected sample");
  assert.equal(await page.getByTestId("trash").getAttribute("aria-disabled"), "false");
  await page.keyboard.press("Enter");
  await gone(row("small.wav"));
  await eventually("small.wav deleted", () => !stored("small.wav"));

  // Enter selects, End goes to the last row; a click selects too, and shows no ring.
  await page.keyboard.press("Tab");
  await page.keyboard.press("End");
  assert.deepEqual(await focused(), { name: "ext.wav", current: "true", ring: true });
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  assert.equal(await row("tone.wav").getAttribute("aria-current"), "true");
  await row("ext.wav").getByText("ext", { exact: true }).click();
  assert.equal(await row("ext.wav").getAttribute("aria-current"), "true");
  assert.equal(await row("tone.wav").getAttribute("aria-current"), null);
  // The row's play button is reached by Tab from its row.
  await row("ext.wav").focus();
  await page.keyboard.press("Tab");
  assert.equal((await focused()).name, "Play ext.wav");
  assert.deepEqual([...(await page.getByRole("listitem").getByTestId("wave-name").allTextContents())], ["tone", "ext"]);
});

// Every control a user works with, by its box; a notice may lie over none of them.
async function controlBoxes() {
  return page.evaluate(() => {
    const out = [];
    const sel = 'button, input, [role="button"], [role="listitem"], [role="switch"], [data-testid^="pad-"], [data-testid="trash"]';
    for (const el of document.querySelectorAll(sel)) {
      if (el.closest('[role="status"]')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      out.push({ what: el.getAttribute("aria-label") ?? el.getAttribute("data-testid") ?? el.textContent, x: r.x, y: r.y, w: r.width, h: r.height });
    }
    return out;
  });
}

test("notices cover no control, a burst is one notice with a count, and a notice can be dismissed", async () => {
  await dismissAll();
  const broken = ["b1.wav", "b2.wav", "b3.wav", "b4.wav", "b5.wav"].map((name) => ({ name, buffer: wavWithoutData(), mimeType: "audio/wav" }));
  await importFiles(broken);
  const merged = notice("5 files were not imported");
  await visible(merged);
  await visible(merged.getByText("b5.wav: Data chunk is not found"));
  assert.equal(await notices().count(), 1);
  await eventually("the refused rows taken off", async () => (await page.getByRole("listitem").count()) === 2);

  const box = await merged.boundingBox();
  const over = (await controlBoxes()).filter((c) => c.x < box.x + box.width && box.x < c.x + c.w && c.y < box.y + box.height && box.y < c.y + c.h);
  assert.deepEqual(over, [], "the notice lies over no control");
  const view = page.viewportSize();
  assert.ok(box.y + box.height <= view.height, "the notice is in view");

  await merged.getByRole("button", { name: "Dismiss notice" }).click();
  await gone(merged);
});

function megabytes(bytes) {
  return (bytes / MB).toFixed(1);
}

test("storage is shown against the limit imports meet, and the refusals say so plainly", async () => {
  const half = makeWav({ rate: 48000, seconds: 96, freq: 100 }); // 9,216,000 bytes of sound
  await importFiles([
    { name: "a.wav", buffer: half, mimeType: "audio/wav" },
    { name: "b.wav", buffer: half, mimeType: "audio/wav" },
  ]);
  await eventually("a and b stored", () => stored("a.wav") && stored("b.wav"));
  const used = waveLib().Size;
  assert.ok(used > 18_000_000, `the library holds ${used} bytes`);
  await eventually("storage shown", async () => (await page.getByTestId("value-Storage").textContent()) === `${megabytes(used)} / 19.1 MB`);
  assert.equal(await page.getByTestId("value-Module capacity").textContent(), "204 MB");
  const bar = page.getByRole("progressbar", { name: "Storage used" });
  assert.equal(Number(await bar.getAttribute("aria-valuenow")), Math.round((used / 20_000_000) * 100));

  await importFiles([{ name: "big.wav", buffer: makeWav({ rate: 48000, seconds: 218.75, freq: 100 }), mimeType: "audio/wav" }]);
  const big = notice("big.wav is too large: a sample holds at most 19 MB of audio");
  await visible(big);
  await visible(big.getByText("invalid data size: 21000000"));
  await dismissAll();

  const small = makeWav({ rate: 48000, seconds: 20, freq: 100 }); // 1,920,000 bytes, 1,921,024 stored
  await importFiles([{ name: "c.wav", buffer: small, mimeType: "audio/wav" }]);
  const full = notice(`The library is full: ${megabytes(used)} of 19.1 MB used; c.wav needs 1.8 MB`);
  await visible(full);
  await visible(full.getByText(`wave file length limit exceeded: current=${used} + new=1921024 > limit=20000000`));
  await dismissAll();
  await gone(row("c.wav"));

  // Make room again for what follows.
  await page.getByRole("button", { name: "Empty Files" }).click();
  await page.getByRole("button", { name: "Confirm" }).click();
  await visible(page.getByText("No wave files imported"));
  await eventually("the library emptied", () => !fs.existsSync(path.join(program.workdir, "waveLib.json")));
});

// Imports straight over the service's socket, as many as asked, each a tiny sample.
async function importOverSocket(names) {
  const helper = await context.newPage();
  try {
    // The service takes sockets from its own page's origin only.
    await helper.goto(pageUrl);
    const data = makeWav({ seconds: 0.005, rate: 8000 }).toString("base64");
    const refused = await helper.evaluate(
      async ({ names, data }) => {
        const ws = new WebSocket("ws://127.0.0.1:8888/ws");
        await new Promise((ok, fail) => {
          ws.onopen = ok;
          ws.onerror = fail;
        });
        const answers = [];
        const done = new Promise((ok) => {
          ws.onmessage = (e) => {
            const m = JSON.parse(e.data);
            if (m.command !== "waveImport") return;
            answers.push(m.payload);
            if (answers.length === names.length) ok();
          };
        });
        for (const fileName of names) ws.send(JSON.stringify({ command: "waveImport", payload: JSON.stringify({ fileName, data }) }));
        await done;
        ws.close();
        return answers.filter((a) => a !== "ok");
      },
      { names, data },
    );
    assert.deepEqual(refused, []);
  } finally {
    await helper.close();
  }
}

// Grows the imported library to one entry per name by copying its samples, each with data of
// its own, while the program is stopped: the page is what is measured, not 3,000 imports.
async function growLibrary(names) {
  const workdir = program.workdir;
  await program.stop({ keep: true });
  const index = JSON.parse(fs.readFileSync(path.join(workdir, "waveLib.json"), "utf8"));
  const data = fs.readFileSync(path.join(workdir, "waveLibData"));
  const models = index.WaveSamples;
  const pieces = [];
  let offset = 0;
  index.WaveSamples = names.map((FileName, i) => {
    const model = models[i % models.length];
    const bytes = data.subarray(model.Offset, model.Offset + model.Length);
    pieces.push(bytes);
    const entry = { ...model, FileName, Offset: offset };
    offset += bytes.length;
    return entry;
  });
  index.Size = offset;
  fs.writeFileSync(path.join(workdir, "waveLibData"), Buffer.concat(pieces));
  fs.writeFileSync(path.join(workdir, "waveLib.json"), JSON.stringify(index, null, 2));
  program = await startProgram({ workdir });
}

let hooked = false;

// Times, inside the page, from the wave list's arrival to the next frame with its rows drawn.
async function firstDraw(count) {
  // Installed once, before the page's own script runs in each fresh document.
  if (!hooked) await page.addInitScript(() => {
    window.__listArrived = null;
    window.__rowsDrawn = null;
    const Native = window.WebSocket;
    window.WebSocket = function (...args) {
      const ws = new Native(...args);
      ws.addEventListener("message", (e) => {
        if (window.__listArrived === null && String(e.data).startsWith('{"command":"getWaveLib"')) window.__listArrived = performance.now();
      });
      return ws;
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
  hooked = true;
  await page.reload();
  await connected(page);
  return page.evaluate(
    (count) =>
      new Promise((ok) => {
        const check = () => {
          const rowEl = document.querySelector(`[role="listitem"][aria-setsize="${count}"]`);
          if (rowEl && window.__listArrived !== null) {
            requestAnimationFrame(() => setTimeout(() => ok(performance.now() - window.__listArrived), 0));
          } else requestAnimationFrame(check);
        };
        check();
      }),
    count,
  );
}

// Types into the search field and times it to the next frame with the matching rows drawn.
async function searchFor(text) {
  return page.evaluate(
    (text) =>
      new Promise((ok) => {
        const input = document.querySelector('input[placeholder="Search wave files..."]');
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const t0 = performance.now();
        setValue.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        requestAnimationFrame(() => setTimeout(() => ok(performance.now() - t0), 0));
      }),
    text,
  );
}

// Scrolls the list to the row and drags it onto a pad section, timed from the drag's start to
// the next frame with the section showing it.
async function dragToPad(index, name, pad) {
  return page.evaluate(
    ({ index, name, pad, rowHeight }) =>
      new Promise((ok, fail) => {
        const list = document.querySelector('[role="list"][aria-label="Wave files"]');
        list.scrollTop = index * rowHeight - list.clientHeight / 2;
        list.dispatchEvent(new Event("scroll"));
        requestAnimationFrame(() =>
          setTimeout(() => {
            const rowEl = list.querySelector(`[role="listitem"][aria-label="${name}"]`);
            const target = document.querySelector(`[data-testid="${pad}"]`);
            if (!rowEl) return fail(new Error(`${name} is not drawn after scrolling to it`));
            const dt = new DataTransfer();
            const t0 = performance.now();
            rowEl.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
            target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: dt }));
            target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
            requestAnimationFrame(() =>
              setTimeout(() => {
                const took = performance.now() - t0;
                if (!target.textContent.includes(name.replace(/\.wav$/, ""))) fail(new Error(`${pad} does not show ${name}`));
                else ok(took);
              }, 0),
            );
          }, 0),
        );
      }),
    { index, name, pad, rowHeight },
  );
}

async function measure(count) {
  const draw = await firstDraw(count);
  const search = await searchFor("7");
  await searchFor("");
  const mid = Math.floor(count / 2);
  const drag = await dragToPad(mid, `s${String(mid).padStart(4, "0")}.wav`, "pad-2-top");
  return { draw, search, drag };
}

test("3,000 samples: the list scrolls by itself beside the pads and draws only the rows in view", async () => {
  const names = Array.from({ length: 3000 }, (_, i) => `s${String(i).padStart(4, "0")}.wav`);
  // The anchor: the same steps over a list of 30.
  await importOverSocket(names.slice(0, 30));
  const small = await measure(30);
  await growLibrary(names);
  const large = await measure(3000);

  // Only what is in view is drawn, and the page itself does not scroll.
  const drawn = await page.getByRole("listitem").count();
  assert.ok(drawn > 5 && drawn < 40, `${drawn} rows drawn of 3000`);
  const sizes = await page.evaluate(() => {
    const list = document.querySelector('[role="list"][aria-label="Wave files"]');
    return { page: document.documentElement.scrollHeight, view: window.innerHeight, list: list.scrollHeight, listView: list.clientHeight };
  });
  assert.ok(sizes.page <= sizes.view, `the page is ${sizes.page} px tall in a ${sizes.view} px window`);
  assert.equal(sizes.list, 3000 * rowHeight, "the list scrolls over every row");

  // Searching narrows what is drawn to the matches.
  await searchFor("s2999");
  assert.deepEqual(await page.getByRole("listitem").getByTestId("wave-name").allTextContents(), ["s2999"]);
  await searchFor("");

  // A real drag from the middle of the list to a pad, with the mouse.
  await page.evaluate((rowHeight) => {
    const list = document.querySelector('[role="list"][aria-label="Wave files"]');
    list.scrollTop = 1500 * rowHeight;
  }, rowHeight);
  await visible(row("s1500.wav"));
  await row("s1500.wav").dragTo(page.getByTestId("pad-5-bottom"));
  await visible(page.getByTestId("pad-5-bottom").getByText("s1500", { exact: true }));
  assert.equal(await page.evaluate(() => window.scrollY), 0, "the page did not scroll");

  const ms = (x) => `${x.toFixed(1)} ms`;
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "-");
  console.log("wave list, 3000 samples, anchor 30 samples:");
  console.log(`  first draw ${ms(large.draw)} (30: ${ms(small.draw)}, ratio ${ratio(large.draw, small.draw)})`);
  console.log(`  search     ${ms(large.search)} (30: ${ms(small.search)}, ratio ${ratio(large.search, small.search)})`);
  console.log(`  drag       ${ms(large.drag)} (30: ${ms(small.drag)}, ratio ${ratio(large.drag, small.drag)})`);
  console.log(`  rows drawn ${drawn} of 3000; page ${sizes.page} px tall in a ${sizes.view} px window`);
});
