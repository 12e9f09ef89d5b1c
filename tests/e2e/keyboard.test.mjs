// The pads by keyboard and pointer, and an outside accessibility checker over every screen and
// dialog. One program for the whole file: the tests run in order and build on each other's state.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, root, startProgram, wavWithoutData } from "./harness.mjs";

const long = 60_000; // generous: a 2-core machine runs the sanitizer build
const axeSource = fs.readFileSync(createRequire(path.join(root, "web", "package.json")).resolve("axe-core/axe.min.js"), "utf8");

let browser, program, page, context;
before(async () => {
  browser = await launchBrowser();
  program = await startProgram();
  ({ context, page } = await openPage(browser));
});
after(async () => {
  await context?.close();
  await browser?.close();
  await program?.stop();
});

const connected = (p = page) => p.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (name) => page.getByRole("listitem", { name, exact: true });
const section = (pad, layer) => page.getByTestId(`pad-${pad}-${layer}`);
const textIs = (locator, expected) => eventually(`${expected} in ${locator}`, async () => (await locator.textContent()) === expected);

async function importFiles(files) {
  await page.getByTestId("import-input").setInputFiles(files.map((f) => ({ mimeType: "audio/wav", ...f })));
  for (const f of files.filter((f) => f.listedAs)) await visible(row(f.listedAs));
}

function slibJson() {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, "slib.json"), "utf8"));
  } catch {
    return null;
  }
}

// The velocity slider of a section as the user sees it: there, with a size, and not hidden or
// transparent by itself or any ancestor.
function sliderShown(pad, layer) {
  return page.evaluate(
    ([pad, layer]) => {
      const input = document.querySelector(`[data-testid="pad-${pad}-${layer}"] input[type="range"]`);
      if (!input) return false;
      const root = input.closest(".MuiSlider-root") ?? input;
      const box = root.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return false;
      for (let e = root; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return false;
      }
      return true;
    },
    [pad, layer],
  );
}

// Whether the element at each of a few points of the locator's box is the locator's element
// (or inside it): nothing lies over it there.
async function uncovered(locator) {
  return locator.evaluate((el) => {
    const b = el.getBoundingClientRect();
    const points = [
      [b.left + b.width / 2, b.top + b.height / 2],
      [b.left + 2, b.top + 2],
      [b.right - 2, b.top + 2],
      [b.left + 2, b.bottom - 2],
      [b.right - 2, b.bottom - 2],
    ];
    return points.every(([x, y]) => {
      const hit = document.elementFromPoint(x, y);
      return !!hit && (hit === el || el.contains(hit));
    });
  });
}

// Moves the pointer in small steps onto the right end of an element, as a hand does, through
// whatever lies between.
async function glideOnto(locator) {
  const b = await locator.boundingBox();
  await page.mouse.move(b.x + b.width - 3, b.y + b.height / 2, { steps: 12 });
}

// The browser's own accessibility names of the controls inside a section.
async function controlNames(locator) {
  const snapshot = await locator.ariaSnapshot();
  return [...snapshot.matchAll(/- '?(button|slider|spinbutton|textbox|checkbox) "([^"]*)"/g)].map((m) => `${m[1]} ${m[2]}`);
}

// What the focused element is called, for finding a stop while tabbing.
function focusedName() {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "";
    return (e.getAttribute("aria-label") ?? e.textContent ?? "").trim();
  });
}

// A focus that cannot be seen is a fault: the focused control's box (and a ring's width around
// it) must look different focused and not focused.
async function focusShows() {
  const box = await page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    const b = e.getBoundingClientRect();
    return { x: b.left, y: b.top, width: b.width, height: b.height };
  });
  if (!box) return { shown: false, name: "(nothing focused)" };
  const name = await focusedName();
  const vw = 1440, vh = 900;
  const x = Math.max(0, box.x - 5), y = Math.max(0, box.y - 5);
  const clip = { x, y, width: Math.max(1, Math.min(vw, box.x + box.width + 5) - x), height: Math.max(1, Math.min(vh, box.y + box.height + 5) - y) };
  const focused = await page.screenshot({ clip, animations: "disabled" });
  await page.evaluate(() => {
    window.__stop = document.activeElement;
    window.__stop.blur();
  });
  const blurred = await page.screenshot({ clip, animations: "disabled" });
  await page.evaluate(() => window.__stop.focus());
  return { shown: !focused.equals(blurred), name };
}

// Presses a key once and checks that the focus moved, visibly, to the named element.
async function keyTo(key, name) {
  await page.keyboard.press(key);
  const { shown, name: now } = await focusShows();
  assert.equal(now, name, `${key} moves the focus`);
  assert.ok(shown, `the focus on "${now}" cannot be seen`);
}

// Presses Tab until the focused element's name matches, checking on the way that every stop's
// focus can be seen. Gives the names of the stops passed.
async function tabTo(match, { shift = false, max = 150 } = {}) {
  const passed = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(shift ? "Shift+Tab" : "Tab");
    const { shown, name } = await focusShows();
    passed.push(name);
    assert.ok(shown, `the focus on "${name}" cannot be seen (after ${passed.join(" / ")})`);
    if (typeof match === "string" ? name === match : match.test(name)) return passed;
  }
  throw new Error(`no tab stop named ${match} within ${max}: ${passed.join(" | ")}`);
}

const axeTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

// axe-core over the whole document as it is now; the violations in a short readable form.
async function axe(screen) {
  // Colours are judged as they end: a dialog fading in has not its contrast yet.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  );
  // Evaluated by the browser itself, as the page's policy refuses inline scripts.
  if (!(await page.evaluate(() => typeof window.axe !== "undefined"))) await page.evaluate(`${axeSource}\n;true`);
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] }), axeTags);
  const found = result.violations.map((v) => `${v.id} (${v.impact}, ${v.nodes.length}): ${v.nodes.slice(0, 3).map((n) => `${n.target.join(" ")} ${n.html.slice(0, 100)}`).join(", ")}`);
  console.log(`axe ${screen}: ${found.length === 0 ? "no violations" : found.join("; ")}`);
  return found;
}

const axeFindings = [];
async function axeScreen(screen) {
  for (const f of await axe(screen)) axeFindings.push(`${screen}: ${f}`);
}

test("the velocity label opens its field with Enter and Space, and nothing ever lies over it", async () => {
  await connected();
  await importFiles([
    { name: "kick.wav", buffer: makeWav({ freq: 60 }), listedAs: "kick.wav" },
    { name: "snare.wav", buffer: makeWav({ freq: 200 }), listedAs: "snare.wav" },
  ]);
  // A drop on Pad 2's top section, then the pointer straight onto its label.
  await row("kick.wav").dragTo(section(2, "top"));
  await row("snare.wav").dragTo(section(2, "bottom"));
  for (const layer of ["top", "bottom"]) {
    const label = section(2, layer).getByText("Vel: 0-127");
    await label.hover();
    assert.ok(await uncovered(label), `the ${layer} label is covered while the pointer is on it`);
    await section(2, layer).hover({ position: { x: 10, y: 10 } });
    assert.ok(await sliderShown(2, layer), "the slider shows while the pointer is over the section");
    assert.ok(await uncovered(label), `the ${layer} label is covered while its slider shows`);
    // From the slider and from the clear button, whose hover texts open, onto the label.
    const box = await section(2, layer).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 6); // the slider's strip
    await visible(page.getByRole("tooltip", { name: "Velocity range: 0-127" }));
    await glideOnto(label);
    assert.ok(await uncovered(label), `the ${layer} label is covered after the slider's hover text opened`);
    await section(2, layer).getByRole("button", { name: `Clear sample, pad 2, ${layer}` }).hover();
    await visible(page.getByRole("tooltip", { name: "Clear Sample" }));
    await glideOnto(label);
    assert.ok(await uncovered(label), `the ${layer} label is covered after the clear button's hover text opened`);
    await label.click();
    const field = page.getByRole("spinbutton", { name: `Velocity, pad 2, ${layer}` });
    await visible(field);
    await field.press("Escape");
    await gone(field);
  }

  // By keyboard: Enter opens, Enter applies; Space opens, Escape keeps. The focus stays on the label.
  const top = section(2, "top").getByRole("button", { name: "Vel: 0-127, pad 2, top" });
  await top.focus();
  await page.keyboard.press("Enter");
  const field = page.getByRole("spinbutton", { name: "Velocity, pad 2, top" });
  await visible(field);
  assert.equal(await field.evaluate((e) => e === document.activeElement), true, "the field takes the focus");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("64");
  await page.keyboard.press("Enter");
  const after = section(2, "top").getByRole("button", { name: "Vel: 0-64, pad 2, top" });
  await visible(after);
  assert.equal(await after.evaluate((e) => e === document.activeElement), true, "the focus is back on the label");
  await page.keyboard.press(" ");
  await visible(field);
  await page.keyboard.type("5");
  await page.keyboard.press("Escape");
  await visible(after);
  assert.equal(await after.evaluate((e) => e === document.activeElement), true);
  // Opening one layer's field closes the other's.
  await page.keyboard.press("Enter");
  await visible(field);
  await section(2, "bottom").getByRole("button", { name: "Vel: 0-127, pad 2, bottom" }).click();
  await visible(page.getByRole("spinbutton", { name: "Velocity, pad 2, bottom" }));
  await gone(field);
  await page.keyboard.press("Escape");
});

test("sliders of the sections dropped on hide once the pointer is elsewhere", async () => {
  // Drags leave a section without the pointer events that normally hide its slider.
  await row("kick.wav").dragTo(section(3, "top"));
  await row("snare.wav").dragTo(section(3, "bottom"));
  await row("kick.wav").dragTo(section(4, "top"));
  await page.mouse.move(700, 20); // the header, away from every pad
  for (const [pad, layer] of [[2, "top"], [2, "bottom"], [3, "top"], [3, "bottom"], [4, "top"]]) {
    assert.equal(await sliderShown(pad, layer), false, `pad ${pad} ${layer}: slider still shown`);
  }
  await section(3, "bottom").hover();
  assert.equal(await sliderShown(3, "bottom"), true, "shown under the pointer");
  assert.equal(await sliderShown(3, "top"), false);
  await page.mouse.move(700, 20);
  assert.equal(await sliderShown(3, "bottom"), false);
});

test("keyboard only: select a sample, place it, set its range, clear it; kits and save; names say pad and layer; the focus always shows", async () => {
  await page.reload();
  await connected();
  await page.mouse.move(700, 20);
  await visible(row("kick.wav"));
  await page.locator("body").focus();

  // Import through the button's own file chooser. Asked for before the tabbing: the browser
  // hands the chooser over only once that request has reached it, which a busy machine delays.
  const chooser = page.waitForEvent("filechooser");
  await tabTo("Import Files");
  await page.keyboard.press("Enter");
  await (await chooser).setFiles([{ name: "hat.wav", mimeType: "audio/wav", buffer: makeWav({ freq: 3000 }) }]);
  await visible(row("hat.wav"));

  // Select a row, then Enter on a section places it; Space selects too.
  // The list is one tab stop; the arrow keys and Home and End move within it.
  await tabTo("kick.wav");
  await keyTo("End", "hat.wav");
  await page.keyboard.press("Enter");
  await tabTo("Pad 5, top");
  await page.keyboard.press("Enter");
  await visible(section(5, "top").getByText("hat", { exact: true }));
  await tabTo("hat.wav", { shift: true });
  await keyTo("Home", "kick.wav");
  await page.keyboard.press(" ");
  await tabTo("Ex 1, bottom");
  await page.keyboard.press("Enter");
  await visible(section(10, "bottom").getByText("kick", { exact: true }));

  // Every control of a filled section says which pad and layer it is for.
  assert.deepEqual(await controlNames(section(5, "top")), [
    "button Play hat.wav, pad 5, top",
    "button Clear sample, pad 5, top",
    "button Vel: 0-127, pad 5, top",
    "slider Velocity range, pad 5, top",
  ]);
  assert.deepEqual(await controlNames(section(10, "bottom")), [
    "button Play kick.wav, Ex 1, bottom",
    "button Clear sample, Ex 1, bottom",
    "button Vel: 0-127, Ex 1, bottom",
    "slider Velocity range, Ex 1, bottom",
  ]);

  // The range by the field and by the slider.
  await tabTo("Pad 5, top", { shift: true });
  await tabTo("Vel: 0-127, pad 5, top");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("100");
  await page.keyboard.press("Enter");
  await visible(section(5, "top").getByText("Vel: 0-100"));
  await tabTo("Velocity range, pad 5, top");
  assert.equal(await sliderShown(5, "top"), true, "a focused slider shows");
  await page.keyboard.press("ArrowLeft");
  await visible(section(5, "top").getByText("Vel: 0-99"));
  await page.keyboard.press("Tab");
  assert.equal(await sliderShown(5, "top"), false, "it hides again when the focus leaves");

  // A second sample on Pad 5's bottom, then the top cleared: the focus goes to the emptied section.
  await tabTo("Pad 5, top", { shift: true });
  await tabTo("Clear sample, pad 5, top");
  await page.keyboard.press("Enter");
  await visible(section(5, "top").getByText("Drop Wave Here"));
  assert.equal(await focusedName(), "Pad 5, top");

  // Kits and Save.
  await tabTo("+ Kit");
  await page.keyboard.press("Enter");
  await visible(page.getByText("KIT 02/02"));
  await tabTo("Previous kit", { shift: true });
  await page.keyboard.press("Enter");
  await visible(page.getByText("KIT 01/02"));
  await tabTo("Save");
  await page.keyboard.press("Enter");
  const saved = await eventually("slib.json with two kits", () => (slibJson()?.kits?.length === 2 ? slibJson() : null));
  assert.equal(saved.kits[0].pads[4].Samples[0].name, "");
  assert.equal(saved.kits[0].pads[9].Samples[1].name, "kick.wav");
  assert.deepEqual(saved.kits[0].pads[9].Samples[1], { name: "kick.wav", velLow: 0, velHi: 127, loop: false });
});

test("axe-core finds nothing over the main screens and each dialog", async () => {
  await page.mouse.move(700, 20);
  await axeScreen("filled pads, normal mode");

  // A section under the pointer, a velocity field open, a kit name error, a notice.
  await section(10, "bottom").hover();
  await axeScreen("slider shown");
  await section(10, "bottom").getByText("Vel: 0-127").click();
  await axeScreen("velocity field open");
  await page.keyboard.press("Escape");
  await page.getByLabel("Kit name").fill("Fourteen chars");
  await visible(page.getByText("Max Length 13 characters!"));
  await axeScreen("kit name error");
  await page.getByLabel("Kit name").press("Escape");
  await page.getByTestId("import-input").setInputFiles([{ name: "broken.wav", mimeType: "audio/wav", buffer: wavWithoutData() }]);
  await visible(page.getByRole("status").first());
  await axeScreen("notice");

  await page.getByRole("button", { name: "Empty Files" }).click();
  await visible(page.getByRole("dialog", { name: "Empty All Files" }));
  await axeScreen("Empty All Files dialog");
  await page.getByRole("button", { name: "Cancel" }).click();
  await gone(page.getByRole("dialog"));

  // A sample selected with its pads marked, and the question of "Remove unused".
  await importFiles([{ name: "spare.wav", buffer: makeWav({ freq: 700 }), listedAs: "spare.wav" }]);
  await textIs(row("spare.wav").getByTestId("usage"), "Unused");
  await row("kick.wav").click();
  await axeScreen("pads marked for the selected sample");
  await page.getByRole("button", { name: "Remove unused" }).click();
  await visible(page.getByRole("dialog", { name: "Remove Unused Samples" }));
  await axeScreen("Remove Unused Samples dialog");
  await page.getByRole("button", { name: "Cancel" }).click();
  await gone(page.getByRole("dialog"));

  await page.getByLabel("Download Mode").click();
  await textIs(page.getByTestId("value-Current Mode"), "Download");
  await textIs(page.getByTestId("value-Firmware"), "1.2.3");
  await axeScreen("download mode");

  await page.getByRole("button", { name: "Firmware Update" }).click();
  await visible(page.getByRole("dialog", { name: "Update Firmware" }));
  await axeScreen("Update Firmware dialog");
  await page.getByRole("button", { name: "Confirm" }).click();
  const progress = page.getByRole("dialog", { name: "Updating" });
  await visible(progress);
  await axeScreen("progress dialog");
  await gone(progress);
  const current = page.getByRole("button", { name: "Firmware Up To Date" });
  await visible(current);
  for (let i = 0; i < 10; i++) await current.click();
  await visible(page.getByRole("dialog", { name: "Wipe Version Information" }));
  await axeScreen("Wipe Version Information dialog");
  await page.getByRole("button", { name: "Cancel" }).click();
  await gone(page.getByRole("dialog"));

  // A sync that fails at once, then one that finishes and asks about the mode.
  const data = path.join(program.workdir, "waveLibData");
  fs.renameSync(data, `${data}.aside`);
  fs.mkdirSync(data);
  await page.getByRole("button", { name: "Sync" }).click();
  const failed = page.getByRole("dialog", { name: "Update Failed" });
  await visible(failed);
  await axeScreen("Update Failed dialog");
  await failed.getByRole("button", { name: "OK" }).click();
  await gone(failed);
  fs.rmdirSync(data);
  fs.renameSync(`${data}.aside`, data);
  await page.getByRole("button", { name: "Sync" }).click();
  const ask = page.getByRole("dialog", { name: "Switch to Normal Mode" });
  await visible(ask);
  await axeScreen("Switch to Normal Mode dialog");
  await ask.getByRole("button", { name: "Stay in Download" }).click();
  await gone(ask);

  // The empty library, and the overlay while the program is away.
  await page.getByRole("button", { name: "Empty Files" }).click();
  await page.getByRole("button", { name: "Confirm" }).click();
  await visible(page.getByText("No wave files imported"));
  await axeScreen("empty library");
  await program.stop();
  program = null;
  await visible(page.getByText("Connecting..."));
  await axeScreen("connecting overlay");

  assert.deepEqual(axeFindings, []);
});
