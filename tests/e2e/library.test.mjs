// A wave library whose sample data file is gone (moved, on a disk not mounted): the program keeps
// its index, the page says what is wrong once per connection, and imports are refused until the
// library is emptied. One program for the file; the tests run in order.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, startProgram } from "./harness.mjs";

const long = 60_000;
const refusal =
  "the sample data file ./waveLibData holds 0 bytes but the index needs 8192: put the file back, or empty the library";

let browser;
let program;
let index;

function entry(name, offset) {
  return { FileName: name, Length: 4096, LoopType: "no_loop", LoopStart: 0, LoopEnd: 4000, SampleRate: 44100, Offset: offset, Preview: Array(100).fill(40) };
}

before(async () => {
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), "quillon-e2e-"));
  index = JSON.stringify({ Size: 8192, CRC: 0, MaxSize: 213909504, WaveSamples: [entry("kick.wav", 0), entry("snare.wav", 4096)] }, null, 2);
  fs.writeFileSync(path.join(workdir, "waveLib.json"), index);
  browser = await launchBrowser();
  program = await startProgram({ workdir });
});
after(async () => {
  await browser?.close();
  await program?.stop();
});

const serviceLog = () => {
  try {
    return fs.readFileSync(path.join(program.workdir, "log"), "utf8");
  } catch {
    return "";
  }
};
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const connected = (p) => p.getByTestId("connecting").waitFor({ state: "detached", timeout: long });

async function open() {
  const { context, page } = await openPage(browser);
  await connected(page);
  return { context, page, notice: () => page.getByRole("status").filter({ hasText: refusal }) };
}

test("the kept samples are listed and the page says once what to do", async () => {
  const { context, page, notice } = await open();
  await visible(page.getByRole("listitem", { name: "kick.wav", exact: true }));
  await visible(page.getByRole("listitem", { name: "snare.wav", exact: true }));
  await visible(notice());
  // The import is refused with the same words; the list read again after it brings the notice
  // again, which the page does not show a second time (it would read "2 times").
  await page.getByTestId("import-input").setInputFiles([{ name: "hat.wav", mimeType: "audio/wav", buffer: makeWav() }]);
  await visible(page.getByRole("status").filter({ hasText: "hat" }));
  await eventually("the refused import's list read again", async () => (await page.getByRole("listitem").count()) === 2);
  await eventually("the service sent the list twice", () => (program.log() + serviceLog()).split('"command":"getWaveLib"').length > 2);
  assert.equal(await page.getByText("2 times").count(), 0);
  assert.equal(fs.readFileSync(path.join(program.workdir, "waveLib.json"), "utf8"), index);
  assert.equal(fs.existsSync(path.join(program.workdir, "waveLibData")), false);
  await context.close();

  // Another connection is told again.
  const second = await open();
  await visible(second.notice());
  await second.context.close();
});

test("emptying the library ends the refusal", async () => {
  const { context, page, notice } = await open();
  await visible(notice());
  await page.getByRole("button", { name: "Empty Files" }).click();
  await page.getByRole("button", { name: "Confirm" }).click();
  await visible(page.getByText("No wave files imported"));
  await page.getByTestId("import-input").setInputFiles([{ name: "hat.wav", mimeType: "audio/wav", buffer: makeWav() }]);
  await visible(page.getByRole("listitem", { name: "hat.wav", exact: true }));
  await eventually("hat.wav stored", () => fs.existsSync(path.join(program.workdir, "waveLibData")));
  await context.close();

  const again = await open();
  await visible(again.page.getByRole("listitem", { name: "hat.wav", exact: true }));
  assert.equal(await again.notice().count(), 0);
  await again.context.close();
});
