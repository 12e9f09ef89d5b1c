// Kits as a whole (duplicate, clear, move), pads copied and pasted, undo and redo, and which pads
// use each sample with "Remove unused", against the demo program. One program for the file; the
// tests build on each other in order.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, startProgram } from "./harness.mjs";

const long = 60_000;

let browser;
let program;
let page;
let context;
before(async () => {
  browser = await launchBrowser();
  program = await startProgram();
  ({ context, page } = await openPage(browser));
  await page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
});
after(async () => {
  await context?.close();
  await browser?.close();
  await program?.stop();
});

const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (name) => page.getByRole("listitem", { name, exact: true });
const button = (name) => page.getByRole("button", { name, exact: true });
const kitName = () => page.getByLabel("Kit name");
const caption = (text) => page.getByText(text, { exact: true });
const section = (id, layer) => page.getByTestId(`pad-${id}-${layer}`);
const readJson = (name) => {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, name), "utf8"));
  } catch {
    return null;
  }
};
const slibText = () => {
  try {
    return fs.readFileSync(path.join(program.workdir, "slib.json"), "utf8");
  } catch {
    return "";
  }
};
// Each kit as saved: its name and, per pad that holds anything, the two layers' names.
const savedKits = () =>
  readJson("slib.json")?.kits?.map((k) => ({
    name: k.name,
    pads: Object.fromEntries(k.pads.map((p, i) => [i + 1, p.Samples.map((s) => s.name).join("|")]).filter(([, v]) => v !== "|")),
  }));

async function save() {
  const before = slibText();
  await button("Save").click();
  await eventually("the library saved", () => slibText() !== before || null);
  await eventually("the save answered", async () => (await button("Save").getAttribute("data-unsaved")) === "false");
}

async function rename(name) {
  await kitName().fill(name);
  await kitName().press("Enter");
}

test("kits: duplicate, clear, move, and a pad copied within its kit and onto another, saved as shown", async () => {
  await page.getByTestId("import-input").setInputFiles(
    ["a.wav", "b.wav", "c.wav"].map((name, i) => ({ name, mimeType: "audio/wav", buffer: makeWav({ freq: 200 + 100 * i }) })),
  );
  for (const n of ["a.wav", "b.wav", "c.wav"]) await visible(row(n));
  await row("a.wav").dragTo(section(1, "top"));
  await row("b.wav").dragTo(section(2, "bottom"));
  await rename("Kick");

  await button("Duplicate Kit").click();
  await visible(caption("KIT 02/02"));
  assert.equal(await kitName().inputValue(), "Kick 2");
  await visible(section(1, "top").getByText("a", { exact: true }));
  // A second copy of the same kit takes the next free number.
  await button("Previous kit").click();
  await button("Duplicate Kit").click();
  assert.equal(await kitName().inputValue(), "Kick 3");

  // Kit 2 (Kick 3) cleared: its pads empty, its name kept.
  await button("Clear Kit").click();
  await visible(section(1, "top").getByText("Drop Wave Here"));
  await visible(section(2, "bottom").getByText("Drop Wave Here"));
  assert.equal(await kitName().inputValue(), "Kick 3");

  // Pad 1 of Kick copied by its button, pasted onto Ex 7 of the same kit by button, then onto
  // pad 3 of Kick 3 by Ctrl+V on its section.
  await button("Previous kit").click();
  await button("Copy Pad 1").click();
  await visible(caption("Copied: Pad 1 of KIT 01"));
  await button("Paste onto Ex 7").click();
  await visible(section(16, "top").getByText("a", { exact: true }));
  await button("Next kit").click();
  await section(3, "top").focus();
  await page.keyboard.press("Control+v");
  await visible(section(3, "top").getByText("a", { exact: true }));
  // And pad 2 (b.wav below) by Ctrl+C and Ctrl+V on the keyboard across kits.
  await button("Next kit").click();
  await visible(caption("KIT 03/03"));
  await section(2, "bottom").focus();
  await page.keyboard.press("Control+c");
  await button("Previous kit").click();
  await section(4, "top").focus();
  await page.keyboard.press("Control+v");
  await visible(section(4, "bottom").getByText("b", { exact: true }));

  // Kick 3 moved to the front; the move buttons stop at the ends.
  await button("Move Earlier").click();
  await visible(caption("KIT 01/03"));
  assert.equal(await kitName().inputValue(), "Kick 3");
  assert.equal(await button("Move Earlier").isDisabled(), true);

  await save();
  assert.deepEqual(savedKits(), [
    { name: "Kick 3", pads: { 3: "a.wav|", 4: "|b.wav" } },
    { name: "Kick", pads: { 1: "a.wav|", 2: "|b.wav", 16: "a.wav|" } },
    { name: "Kick 2", pads: { 1: "a.wav|", 2: "|b.wav" } },
  ]);
});

test("undo and redo: more than a hundred steps back to the saved library and forward again, no file touched until Save", async () => {
  const saved = slibText();
  const savedView = savedKits();
  const slider = page.getByLabel("Velocity range, pad 3, top");
  const velocity = page.getByRole("button", { name: /^Vel: 0-\d+, pad 3, top$/ });

  // 105 slider steps by the keyboard (each key one step), a sample placed, a kit added, renamed.
  await slider.focus();
  for (let i = 0; i < 105; i++) await page.keyboard.press("ArrowLeft");
  await visible(page.getByRole("button", { name: "Vel: 0-22, pad 3, top" }));
  await row("c.wav").dragTo(section(5, "bottom"));
  await button("+ Kit").click();
  await visible(caption("KIT 04/04"));
  await rename("Snare");
  assert.equal(await button("Save").getAttribute("data-unsaved"), "true");

  // Ctrl+Z from a pad: the name, the kit, the sample, then every slider step.
  await section(1, "top").focus();
  await page.keyboard.press("Control+z");
  assert.equal(await kitName().inputValue(), "Kit 4");
  await page.keyboard.press("Control+z");
  await visible(caption("KIT 01/03"));
  await page.keyboard.press("Control+z");
  await visible(section(5, "bottom").getByText("Drop Wave Here"));
  for (let i = 0; i < 104; i++) await page.keyboard.press("Control+z");
  await visible(page.getByRole("button", { name: "Vel: 0-126, pad 3, top" }));
  await page.keyboard.press("Control+z");
  await visible(page.getByRole("button", { name: "Vel: 0-127, pad 3, top" }));
  assert.equal(await button("Save").getAttribute("data-unsaved"), "false");
  // The steps of the earlier test are still there, so Undo stays enabled.
  assert.equal(await button("Undo").isEnabled(), true);
  assert.equal(slibText(), saved);

  // Forward again: by the button for the slider's steps, by the keys for the rest.
  for (let i = 0; i < 105; i++) await button("Redo").click();
  await visible(velocity.filter({ hasText: "Vel: 0-22" }));
  await page.keyboard.press("Control+Shift+Z");
  await visible(section(5, "bottom").getByText("c", { exact: true }));
  await page.keyboard.press("Control+Shift+Z");
  await page.keyboard.press("Control+Shift+Z");
  await visible(caption("KIT 04/04"));
  assert.equal(await kitName().inputValue(), "Snare");
  assert.equal(await button("Redo").isDisabled(), true);
  assert.equal(slibText(), saved, "redo wrote nothing");

  await save();
  assert.deepEqual(savedKits(), [
    { name: "Kick 3", pads: { 3: "a.wav|", 4: "|b.wav", 5: "|c.wav" } },
    ...savedView.slice(1),
    { name: "Snare", pads: {} },
  ]);
  assert.equal(readJson("slib.json").kits[0].pads[2].Samples[0].velHi, 22);
});

test("another window's save replaces the library here and starts the steps afresh", async () => {
  const other = await openPage(browser);
  try {
    await other.page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
    await other.page.getByLabel("Kit name").fill("Theirs");
    await other.page.getByLabel("Kit name").press("Enter");
    await other.page.getByRole("button", { name: "Save", exact: true }).click();
    // This page had no edits: it takes the other's library at once, with nothing to undo.
    await eventually("the steps gone", () => button("Undo").isDisabled());
    assert.equal(await button("Redo").isDisabled(), true);
    await button("Next kit").click();
    await visible(caption("KIT 01/04"));
    assert.equal(await kitName().inputValue(), "Theirs");
  } finally {
    await other.context.close();
  }
});

test("each row counts the pads that use its sample, selecting it marks them, and Remove unused deletes only what no pad uses, after listing it", async () => {
  await page.getByTestId("import-input").setInputFiles(
    ["d.wav", "e.wav"].map((name, i) => ({ name, mimeType: "audio/wav", buffer: makeWav({ freq: 600 + 100 * i }) })),
  );
  for (const n of ["d.wav", "e.wav"]) await visible(row(n));
  // a.wav: pad 3 of kit 1, pads 1 and 16 of kit 2, pad 1 of kit 3; b.wav: three pads; c.wav one.
  const usage = async (name) => (await row(name).getByTestId("usage").textContent()).trim();
  await eventually("the imports answered", async () => (await usage("e.wav")) === "Unused");
  assert.deepEqual(
    await Promise.all(["a.wav", "b.wav", "c.wav", "d.wav", "e.wav"].map(usage)),
    ["4 pads", "3 pads", "1 pad", "Unused", "Unused"],
  );

  // Kit 1 is shown ("Theirs", once Kick 3): a.wav marks its pad 3 alone; on kit 2 pads 1 and Ex 7.
  const marked = () => page.locator('[role="group"][data-marked="true"]').evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  await row("a.wav").click();
  await eventually("pad 3 marked", async () => JSON.stringify(await marked()) === '["Pad 3"]');
  assert.equal(await page.getByTestId("selected-usage").textContent(), "a: 4 pads in KIT 01, 02, 03");
  await button("Next kit").click();
  await eventually("kit 2's pads marked", async () => JSON.stringify(await marked()) === '["Pad 1","Ex 7"]');
  await row("d.wav").click();
  await eventually("nothing marked", async () => (await marked()).length === 0);

  // The confirmation lists exactly the unused samples; Cancel keeps them.
  await button("Remove unused").click();
  const ask = page.getByRole("dialog", { name: "Remove Unused Samples" });
  await visible(ask);
  await visible(ask.getByText("No pad of any kit uses these 2 samples. Delete them from the library?"));
  assert.deepEqual(await ask.getByRole("list", { name: "Samples to delete" }).getByRole("listitem").allTextContents(), ["d", "e"]);
  await ask.getByRole("button", { name: "Cancel" }).click();
  await gone(ask);
  assert.equal(await row("d.wav").count(), 1);

  const kitsBefore = slibText();
  await button("Remove unused").click();
  await visible(ask);
  await ask.getByRole("button", { name: "Delete" }).click();
  await gone(row("d.wav"));
  await gone(row("e.wav"));
  await eventually("the service's list without them", () => {
    const names = readJson("waveLib.json")?.WaveSamples?.map((s) => s.FileName);
    return JSON.stringify(names) === JSON.stringify(["a.wav", "b.wav", "c.wav"]);
  });
  // The samples in use and the kits stay as they were.
  for (const n of ["a.wav", "b.wav", "c.wav"]) await visible(row(n));
  assert.equal(slibText(), kitsBefore);
  // With nothing left unused the button says so.
  await button("Remove unused").click();
  await visible(page.getByRole("status").filter({ hasText: "Every sample is used by a pad" }));
});
