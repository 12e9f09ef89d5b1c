// The page end to end: Debian's Chromium on the real program with its simulated module.
// Each test gets a program of its own in a fresh working folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { dropFiles, eventually, launchBrowser, makeWav, openPage, pageUrl, serviceAway, startProgram, wavWithoutData } from "./harness.mjs";

const long = 60_000; // generous: a 2-core machine runs the sanitizer build

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPage(fn, opts) {
  const program = await startProgram();
  const { context, page } = await openPage(browser, opts);
  try {
    await fn(page, program);
  } catch (err) {
    err.message += `\n--- program output ---\n${program.log().slice(-4000)}`;
    throw err;
  } finally {
    await context.close();
    await program.stop();
  }
}

// Polls a condition until it holds; for state that no event announces (files on disk).
const connected = (page) => page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (page, name) => page.getByRole("listitem", { name, exact: true });
const notice = (page, text) => page.getByRole("status").filter({ hasText: text });

async function textIs(locator, expected) {
  await eventually(`${expected} in ${locator}`, async () => (await locator.textContent()) === expected);
}

function waveLibJson(program) {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, "waveLib.json"), "utf8"));
  } catch {
    return null;
  }
}

function slibJson(program) {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, "slib.json"), "utf8"));
  } catch {
    return null;
  }
}

async function importFiles(page, files) {
  await page.getByTestId("import-input").setInputFiles(files.map((f) => ({ mimeType: "audio/wav", ...f })));
  for (const f of files.filter((f) => f.listedAs)) await visible(row(page, f.listedAs));
}

// Blue lines drawn on a row's preview canvas.
async function previewPixels(page, name) {
  return page.evaluate((name) => {
    const c = document.querySelector(`canvas[aria-label="Waveform of ${name}"]`);
    if (!c) return -1;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 0x19 && d[i + 1] === 0x76 && d[i + 2] === 0xd2) n++;
    return n;
  }, name);
}

test("the page reloads itself once, connects, and shows the module", async () => {
  await withPage(
    async (page) => {
      // The document after the reload says so itself; while it reloads there is none to ask.
      const reloaded = () =>
        page.evaluate(() => performance.getEntriesByType("navigation")[0]?.type === "reload").catch(() => false);
      await eventually("the one reload", reloaded);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("qn_refreshed_once")), "1");
      await connected(page);
      await visible(page.getByRole("heading", { name: "Quillon" }));
      await visible(page.getByText("v1.0.8"));
      await visible(page.getByText("No wave files imported"));
      await visible(page.getByText("KIT 01/01"));
      // The simulated module starts in normal mode; the probe reports it within a few seconds.
      await textIs(page.getByTestId("value-Current Mode"), "Normal");
      await visible(page.getByText("Disabled"));
      assert.equal(await page.getByTestId("value-Firmware").textContent(), "");
      assert.equal(await page.getByText("Firmware Up To Date").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Sync" }).getAttribute("aria-disabled"), "true");
    },
    { markReloaded: false },
  );
});

// The page works under its policy (every test here fails on a violation the console reports);
// the policy itself holds: no other page frames it and no inline script runs in it.
test("the page's policy: no frame from another page, no inline script", async () => {
  // What the browser reports of the two refusals; any other violation still fails the test.
  const refused = [/^Framing 'http:\/\/127\.0\.0\.1:3000\/' violates .*frame-ancestors 'none'/, /^Executing inline script violates /];
  await withPage(
    async (page) => {
      await connected(page);
      const ran = await page.evaluate(
        () =>
          new Promise((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve(`refused: ${e.violatedDirective}`), { once: true });
            const s = document.createElement("script");
            s.textContent = "window.__inlineRan = true; document.title = 'ran'";
            document.body.append(s);
            setTimeout(() => resolve(window.__inlineRan ? "ran" : "silent"), 5000);
          }),
      );
      assert.match(ran, /^refused: script-src/);

      const framer = await page.context().newPage();
      await framer.setContent(`<iframe src="${pageUrl}" width="400" height="300"></iframe>`);
      const frame = framer.frames()[1];
      await eventually("the frame to be refused", async () => frame.url() !== "" && frame.url() !== "about:blank");
      assert.notEqual(frame.url(), pageUrl);
      assert.equal(await frame.locator("#root").count(), 0);
      await framer.close();
    },
    { allowConsole: refused },
  );
});

test("the page reconnects when the program comes back, and reads everything again", async () => {
  let program = await startProgram();
  const { context, page } = await openPage(browser, { allowConsole: [serviceAway] });
  try {
    await connected(page);
    await importFiles(page, [{ name: "kick.wav", buffer: makeWav(), listedAs: "kick.wav" }]);
    await eventually("kick stored", () => waveLibJson(program)?.WaveSamples?.length === 1);
    const workdir = program.workdir;
    await program.stop({ keep: true });
    await visible(page.getByText("Connecting..."));
    // The program comes back with another library: the page must have read it afresh.
    const pads = Array.from({ length: 16 }, () => ({ keyValue: 0, Samples: [{ name: "kick.wav", velLow: 0, velHi: 99, loop: false }] }));
    fs.writeFileSync(path.join(workdir, "slib.json"), JSON.stringify({ name: "NewLib", version: "1.0", kits: [{ name: "Before" }, { name: "After", pads }] }));
    program = await startProgram({ workdir });
    await connected(page);
    await visible(page.getByText("KIT 01/02"));
    await page.getByRole("button", { name: "Next kit" }).click();
    assert.equal(await page.getByLabel("Kit name").inputValue(), "After");
    await visible(page.getByTestId("pad-16-top").getByText("Vel: 0-99"));
    await visible(row(page, "kick.wav"));
    await textIs(page.getByTestId("value-Current Mode"), "Normal");
  } finally {
    await context.close();
    await program.stop();
  }
});

test("imports: as they are, converted, refused, and dropped from the desktop", async () => {
  await withPage(async (page, program) => {
    await connected(page);
    await importFiles(page, [
      { name: "kick.wav", buffer: makeWav({ freq: 60 }), listedAs: "kick.wav" },
      { name: "hat.wav", buffer: makeWav({ rate: 96000, channels: 2, bits: 24, freq: 3000 }) },
      { name: "broken.wav", buffer: wavWithoutData() },
    ]);
    await visible(notice(page, "hat.wav: converted from 24-bit stereo 96 kHz to 16-bit mono 48 kHz"));
    await visible(notice(page, "broken.wav: Data chunk is not found"));
    await gone(row(page, "broken.wav"));
    await visible(row(page, "hat.wav"));
    // The list is read again after the batch: previews drawn and storage shown.
    await eventually("kick's preview", async () => (await previewPixels(page, "kick.wav")) > 0);
    await eventually("hat's preview", async () => (await previewPixels(page, "hat.wav")) > 0);
    await textIs(page.getByTestId("value-Storage"), "0.0 / 19.1 MB");
    const names = (await page.getByRole("list", { name: "Wave files" }).getByRole("listitem").getByTestId("wave-name").allTextContents());
    assert.deepEqual(names, ["kick", "hat"]);

    const lib = waveLibJson(program);
    const entry = (n) => lib.WaveSamples.find((s) => s.FileName === n);
    assert.equal(entry("kick.wav").SampleRate, 44100);
    assert.equal(entry("kick.wav").LoopEnd, makeWav({ freq: 60 }).length - 44, "sent byte for byte");
    assert.equal(entry("hat.wav").SampleRate, 48000);
    assert.equal(entry("hat.wav").LoopEnd, 0.25 * 48000 * 2, "16-bit mono at 48 kHz");

    // The same name again is refused by the module's library and not left listed twice.
    await importFiles(page, [{ name: "kick.wav", buffer: makeWav({ freq: 80 }) }]);
    await visible(notice(page, "kick.wav: Wave file 'kick.wav' already exists in library"));
    await eventually("one kick row", async () => (await row(page, "kick.wav").count()) === 1);

    await dropFiles(page, '[aria-label="Wave files"]', [{ name: "pad.wav", buffer: makeWav({ float: true, bits: 32, freq: 300 }) }]);
    await visible(notice(page, "pad.wav: converted from 32-bit float mono 44.1 kHz to 16-bit mono 44.1 kHz"));
    await visible(row(page, "pad.wav"));
    await eventually("pad.wav stored", () => waveLibJson(program)?.WaveSamples?.some((s) => s.FileName === "pad.wav"));
  });
});

test("audition: play, stop, and play to the end", async () => {
  await withPage(async (page) => {
    await connected(page);
    await importFiles(page, [
      { name: "long.wav", buffer: makeWav({ seconds: 20, freq: 220, rate: 8000 }), listedAs: "long.wav" },
      { name: "blip.wav", buffer: makeWav({ seconds: 0.2 }), listedAs: "blip.wav" },
    ]);
    await page.getByRole("button", { name: "Play long.wav" }).click();
    await visible(page.getByRole("button", { name: "Stop long.wav" }));
    await page.getByRole("button", { name: "Stop long.wav" }).click();
    await visible(page.getByRole("button", { name: "Play long.wav" }));

    // A short sample ends by itself, which only a sample that really played does.
    await page.getByRole("button", { name: "Play blip.wav" }).click();
    await visible(page.getByRole("button", { name: "Stop blip.wav" }));
    await visible(page.getByRole("button", { name: "Play blip.wav" }));
    assert.equal(await page.getByRole("status").count(), 0, "no error notice");

    // The pad section plays its wave too.
    await row(page, "blip.wav").dragTo(page.getByTestId("pad-3-bottom"));
    await page.getByTestId("pad-3-bottom").getByRole("button", { name: "Play blip.wav" }).click();
    await visible(page.getByTestId("pad-3-bottom").getByRole("button", { name: "Stop blip.wav" }));
  });
});

test("pads: drag a wave on, set velocities, clear; kits: add, rename, remove; save and reload", async () => {
  await withPage(async (page, program) => {
    await connected(page);
    await importFiles(page, [
      { name: "kick.wav", buffer: makeWav({ freq: 60 }), listedAs: "kick.wav" },
      { name: "Snare.WAV", buffer: makeWav({ freq: 200 }), listedAs: "Snare.WAV" },
    ]);
    const top = page.getByTestId("pad-1-top");
    const bottom = page.getByTestId("pad-1-bottom");
    await row(page, "kick.wav").dragTo(top);
    await row(page, "Snare.WAV").dragTo(bottom);
    await visible(top.getByText("kick", { exact: true }));
    await visible(bottom.getByText("Snare", { exact: true }));
    await visible(top.getByText("Vel: 0-127"));

    // The number field: Enter applies, values are held to 0..127, Escape keeps the old one.
    await top.getByText("Vel: 0-127").click();
    await page.getByLabel("Velocity, pad 1, top", { exact: true }).fill("90");
    await page.getByLabel("Velocity, pad 1, top", { exact: true }).press("Enter");
    await visible(top.getByText("Vel: 0-90"));
    await bottom.getByText("Vel: 0-127").click();
    await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).fill("300");
    await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).press("Enter");
    await visible(bottom.getByText("Vel: 127-127"));
    await bottom.getByText("Vel: 127-127").click();
    await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).fill("30");
    await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).press("Escape");
    await visible(bottom.getByText("Vel: 127-127"));

    // The slider shows while the pointer is over the section.
    await top.hover();
    const slider = page.getByLabel("Velocity range, pad 1, top");
    await visible(slider);
    await slider.focus();
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await visible(top.getByText("Vel: 0-88"));
    await bottom.hover();
    await page.getByLabel("Velocity range, pad 1, bottom").focus();
    // The bottom slider runs right to left: End takes it to its left end, position 127, bound 0.
    await page.keyboard.press("End");
    await visible(bottom.getByText("Vel: 0-127"));

    // A second layer to clear again.
    await row(page, "kick.wav").dragTo(page.getByTestId("pad-16-top"));
    await page.getByTestId("pad-16-top").getByRole("button", { name: "Clear sample, Ex 7, top" }).click();
    await visible(page.getByTestId("pad-16-top").getByText("Drop Wave Here"));

    // Kits.
    await page.getByRole("button", { name: "+ Kit" }).click();
    await visible(page.getByText("KIT 02/02"));
    const name = page.getByLabel("Kit name");
    assert.equal(await name.inputValue(), "Kit 2");
    await name.fill("My-Kit!");
    await name.press("Enter");
    await eventually("My Kit in the field", async () => (await name.inputValue()) === "My Kit");
    await name.fill("Fourteen chars");
    await visible(page.getByText("Max Length 13 characters!"));
    await gone(page.getByText("Max Length 13 characters!"));
    await name.fill("kit 1");
    await visible(page.getByText("The kit name is existed, please rename it."));
    await name.blur();
    assert.equal(await name.inputValue(), "My Kit");
    await page.getByRole("button", { name: "+ Kit" }).click();
    await visible(page.getByText("KIT 03/03"));
    await page.getByRole("button", { name: "- Kit" }).click();
    await visible(page.getByText("KIT 02/02"));
    assert.equal(await name.inputValue(), "My Kit");
    await page.getByRole("button", { name: "Next kit" }).click();
    await visible(page.getByText("KIT 01/02"));
    assert.equal(await name.inputValue(), "Kit 1");

    await page.getByRole("button", { name: "Save" }).click();
    const saved = await eventually("slib.json with both kits", () => {
      const lib = slibJson(program);
      return lib?.kits?.length === 2 ? lib : null;
    });
    assert.equal(saved.kits[1].name, "My Kit");
    assert.deepEqual(saved.kits[0].pads[0].Samples, [
      { name: "kick.wav", velLow: 0, velHi: 88, loop: false },
      { name: "Snare.WAV", velLow: 0, velHi: 127, loop: false },
    ]);
    assert.deepEqual(saved.kits[0].pads[15].Samples[0], { name: "", velLow: 0, velHi: 0, loop: false });

    await page.reload();
    await connected(page);
    await visible(page.getByText("KIT 01/02"));
    await visible(page.getByTestId("pad-1-top").getByText("Vel: 0-88"));
    await visible(page.getByTestId("pad-1-bottom").getByText("Snare", { exact: true }));
    await page.getByRole("button", { name: "Previous kit" }).click();
    await visible(page.getByText("KIT 02/02"));
    assert.equal(await page.getByLabel("Kit name").inputValue(), "My Kit");
  });
});

test("device mode: the switch sends the module into download mode and the status rows fill", async () => {
  await withPage(async (page) => {
    await connected(page);
    await importFiles(page, [{ name: "kick.wav", buffer: makeWav(), listedAs: "kick.wav" }]);
    await textIs(page.getByTestId("value-Current Mode"), "Normal");
    await page.getByLabel("Download Mode").click();
    await textIs(page.getByTestId("value-Current Mode"), "Download");
    await visible(page.getByText("Enabled"));
    assert.equal(await page.getByLabel("Download Mode").isChecked(), true);
    // The module's own versions, read once it is in download mode.
    await textIs(page.getByTestId("value-Serial #"), "TV2612240001");
    const shown = { Firmware: "1.2.3", "Sound Lib": "1.1.0", "Music Lib": "1.0.0", "Ex Sound Lib": "1.0.1", "Ex Sound Data": "1.0.0" };
    for (const [label, version] of Object.entries(shown)) {
      assert.equal(await page.getByTestId(`value-${label}`).textContent(), version, label);
    }
    await textIs(page.getByTestId("value-Storage"), "0.0 / 19.1 MB");
    // The demo firmware server publishes images newer than the module's own.
    await visible(page.getByRole("button", { name: "Firmware Update" }));
    assert.equal(await page.getByRole("button", { name: "Sync" }).getAttribute("aria-disabled"), "false");
  });
});

test("firmware: the newer package is offered, written with progress, then current; the wipe makes it due again", async () => {
  await withPage(async (page) => {
    await connected(page);
    await page.getByLabel("Download Mode").click();
    await textIs(page.getByTestId("value-Current Mode"), "Download");
    const update = page.getByRole("button", { name: "Firmware Update" });
    await visible(update);
    await textIs(page.getByTestId("value-Firmware"), "1.2.3");

    await update.click();
    await visible(page.getByText("Do you want to update the firmware?"));
    await page.getByRole("button", { name: "Confirm" }).click();
    const progress = page.getByRole("dialog", { name: "Updating" });
    await visible(progress);
    // The demo module's link is slow enough for values between 0 and 100 to show.
    await eventually("progress between 0 and 100", async () => {
      const v = Number(await progress.getByRole("progressbar").getAttribute("aria-valuenow"));
      return v > 0 && v < 100;
    });
    await gone(progress);
    const current = page.getByRole("button", { name: "Firmware Up To Date" });
    await visible(current);
    // The demo package's versions.
    await textIs(page.getByTestId("value-Firmware"), "1.3.0");
    assert.equal(await page.getByTestId("value-Ex Sound Data").textContent(), "1.1.0");

    // Nine taps do nothing; the tenth within 5 s opens the wipe.
    for (let i = 0; i < 9; i++) await current.click();
    assert.equal(await page.getByText("This will wipe", { exact: false }).count(), 0);
    await current.click();
    await visible(page.getByText("This will wipe", { exact: false }));
    await page.getByRole("button", { name: "OK" }).click();
    // The module restarts with its versions erased; the page reads them again.
    await visible(update);
    await textIs(page.getByTestId("value-Firmware"), "0.0.0");
  });
});

test("deleting by a drop on the trash, and Empty Files", async () => {
  await withPage(async (page, program) => {
    await connected(page);
    await importFiles(page, [
      { name: "kick.wav", buffer: makeWav({ freq: 60 }), listedAs: "kick.wav" },
      { name: "snare.wav", buffer: makeWav({ freq: 200 }), listedAs: "snare.wav" },
      { name: "hat.wav", buffer: makeWav({ freq: 900 }), listedAs: "hat.wav" },
    ]);
    await eventually("all three stored", () => waveLibJson(program)?.WaveSamples?.length === 3);
    await row(page, "kick.wav").dragTo(page.getByTestId("pad-2-top"));
    await row(page, "snare.wav").dragTo(page.getByTestId("pad-2-bottom"));
    // Saved first: the delete's answer reloads the library from the service.
    await page.getByRole("button", { name: "Save" }).click();
    await eventually("the pads saved", () => slibJson(program)?.kits?.[0]?.pads?.[1]?.Samples?.[1]?.name === "snare.wav");

    await page.getByPlaceholder("Search wave files...").fill("KI");
    await eventually("only kick listed", async () => (await page.getByRole("listitem").count()) === 1);
    await page.getByPlaceholder("Search wave files...").fill("zzz");
    await visible(page.getByText("No matching files found"));
    await page.getByPlaceholder("Search wave files...").fill("");

    await row(page, "kick.wav").dragTo(page.getByTestId("trash"));
    await gone(row(page, "kick.wav"));
    await visible(page.getByTestId("pad-2-top").getByText("Drop Wave Here"));
    await visible(page.getByTestId("pad-2-bottom").getByText("snare", { exact: true }));
    await eventually("kick gone from the library", () => {
      const names = waveLibJson(program)?.WaveSamples?.map((s) => s.FileName);
      return names && names.join() === "snare.wav,hat.wav";
    });

    await page.getByRole("button", { name: "Empty Files" }).click();
    await visible(page.getByText("Do you want to empty all the files?"));
    await page.getByRole("button", { name: "Cancel" }).click();
    await gone(page.getByText("Do you want to empty all the files?"));
    await visible(row(page, "snare.wav"));

    await page.getByRole("button", { name: "Empty Files" }).click();
    await page.getByRole("button", { name: "Confirm" }).click();
    await visible(page.getByText("No wave files imported"));
    await visible(page.getByTestId("pad-2-bottom").getByText("Drop Wave Here"));
    await textIs(page.getByTestId("value-Storage"), "0.0 / 19.1 MB");
    await eventually("the library files removed", () => !fs.existsSync(path.join(program.workdir, "waveLib.json")));
  });
});

function serviceLog(program) {
  try {
    return fs.readFileSync(path.join(program.workdir, "log"), "utf8");
  } catch {
    return "";
  }
}

// The layers of the user's kits as the page saved them, and as the synced image holds them: the
// presets the sync added after the default image's own, each region found by its place in the
// sample data (word addresses from block 256 on, where the module keeps waveLibData).
function savedLayers(lib) {
  return lib.kits
    .map((k) => ({
      kit: k.name,
      layers: k.pads.flatMap((p) => p.Samples.filter((s) => s.name).map(({ name, velLow, velHi }) => ({ name, velLow, velHi }))),
    }))
    .filter((k) => k.layers.length > 0);
}

function syncedLayers(program) {
  const read = (name) => JSON.parse(fs.readFileSync(path.join(program.workdir, name), "utf8"));
  const defaults = read("lib.json").Presets.length;
  const byWord = new Map(waveLibJson(program).WaveSamples.map((s) => [(s.Offset + 0x2000000) / 2, s.FileName]));
  return read("libMerge.json")
    .Presets.slice(defaults)
    .map((p) => ({ kit: p.Name, layers: p.Regions.map((r) => ({ name: byWord.get(r.Offset), velLow: r.LoVel, velHi: r.HiVel })) }));
}

async function progressBetween0And100(progress) {
  await eventually("progress between 0 and 100", async () => {
    const v = Number(await progress.getByRole("progressbar").getAttribute("aria-valuenow").catch(() => "0"));
    return v > 0 && v < 100;
  });
}

test("sync: nothing in normal mode; in download mode the kits and samples written with progress, then the switch to normal mode", async () => {
  await withPage(async (page, program) => {
    await connected(page);
    await importFiles(page, [
      { name: "kick.wav", buffer: makeWav({ freq: 60, seconds: 2 }), listedAs: "kick.wav" },
      { name: "snare.wav", buffer: makeWav({ freq: 200, seconds: 1 }), listedAs: "snare.wav" },
    ]);
    await row(page, "kick.wav").dragTo(page.getByTestId("pad-1-top"));
    await row(page, "snare.wav").dragTo(page.getByTestId("pad-1-bottom"));
    await page.getByTestId("pad-1-top").getByText("Vel: 0-127").click();
    await page.getByLabel("Velocity, pad 1, top", { exact: true }).fill("90");
    await page.getByLabel("Velocity, pad 1, top", { exact: true }).press("Enter");
    await visible(page.getByTestId("pad-1-top").getByText("Vel: 0-90"));
    await page.getByRole("button", { name: "+ Kit" }).click();
    await visible(page.getByText("KIT 02/02"));
    await row(page, "snare.wav").dragTo(page.getByTestId("pad-5-top"));
    await visible(page.getByTestId("pad-5-top").getByText("snare", { exact: true }));

    const sync = page.getByRole("button", { name: "Sync" });
    const progress = page.getByRole("dialog", { name: "Updating" });
    await textIs(page.getByTestId("value-Current Mode"), "Normal");
    // Playwright would wait for an aria-disabled button to become enabled; a user's click is not kept.
    await sync.click({ force: true });
    assert.equal(await progress.count(), 0, "no progress in normal mode");
    await page.getByLabel("Download Mode").click();
    await textIs(page.getByTestId("value-Current Mode"), "Download");
    assert.equal(await progress.count(), 0);
    assert.doesNotMatch(serviceLog(program), /FactoryLibSync/, "nothing synced in normal mode");

    // Written by every sync: the file read afterwards is this sync's.
    fs.rmSync(path.join(program.workdir, "libMerge.json"), { force: true });
    await sync.click();
    await visible(progress);
    // The demo module's link is slow enough for values between 0 and 100 to show.
    await progressBetween0And100(progress);
    await gone(progress);
    const ask = page.getByRole("dialog", { name: "Switch to Normal Mode" });
    await visible(ask);
    await visible(ask.getByText("Synchronization finished. Do you want to switch the device to Normal mode now?"));
    await visible(ask.getByRole("button", { name: "Stay in Download" }));
    // The module's EX_SLIB is now the synced image, under its version 65801.
    await textIs(page.getByTestId("value-Ex Sound Lib"), "1.1.9");

    const saved = slibJson(program);
    assert.deepEqual(savedLayers(saved), [
      {
        kit: "Kit 1",
        layers: [
          { name: "kick.wav", velLow: 0, velHi: 90 },
          { name: "snare.wav", velLow: 0, velHi: 127 },
        ],
      },
      { kit: "Kit 2", layers: [{ name: "snare.wav", velLow: 0, velHi: 127 }] },
    ]);
    assert.deepEqual(syncedLayers(program), savedLayers(saved), "the image holds the saved kits");
    const log = serviceLog(program);
    assert.match(log, /User slib UpdateProgress done/);
    assert.match(log, /User sdata UpdateProgress done/);
    // The sample data went whole, filled to 128 KiB blocks.
    const dataSize = fs.statSync(path.join(program.workdir, "waveLibData")).size;
    const fill = (131072 - (dataSize % 131072)) % 131072;
    assert.match(log, new RegExp(`Added ${fill} bytes of padding to align waveLibData to 131072 bytes`));

    await ask.getByRole("button", { name: "Switch to Normal" }).click();
    await gone(ask);
    await textIs(page.getByTestId("value-Current Mode"), "Normal");
    await visible(page.getByText("Disabled"));
  });
});

test("sync: a failure shows the service's error; a sync is busy for another page while one runs", async () => {
  await withPage(async (page, program) => {
    const other = await openPage(browser);
    try {
      await connected(page);
      await connected(other.page);
      // Samples long enough for the second page to ask while the first one's sync runs.
      await importFiles(page, [{ name: "long.wav", buffer: makeWav({ seconds: 20, freq: 110 }), listedAs: "long.wav" }]);
      await row(page, "long.wav").dragTo(page.getByTestId("pad-2-top"));
      await visible(page.getByTestId("pad-2-top").getByText("long", { exact: true }));
      await page.getByLabel("Download Mode").click();
      await textIs(page.getByTestId("value-Current Mode"), "Download");
      await textIs(other.page.getByTestId("value-Current Mode"), "Download");

      // Sample data that is no plain file is refused before anything is written.
      const data = path.join(program.workdir, "waveLibData");
      fs.renameSync(data, `${data}.aside`);
      fs.mkdirSync(data);
      const sync = page.getByRole("button", { name: "Sync" });
      const progress = page.getByRole("dialog", { name: "Updating" });
      await sync.click();
      const failed = page.getByRole("dialog", { name: "Update Failed" });
      await visible(failed);
      await visible(failed.getByText("read ./waveLibData: not a regular file", { exact: true }));
      assert.equal(await progress.count(), 0);
      assert.doesNotMatch(serviceLog(program), /UpdateProgress done/);
      await failed.getByRole("button", { name: "OK" }).click();
      await gone(failed);
      fs.rmdirSync(data);
      fs.renameSync(`${data}.aside`, data);

      // Again, now that the data is back; the other page asks while it runs.
      await sync.click();
      await visible(progress);
      await progressBetween0And100(progress);
      await other.page.getByRole("button", { name: "Sync" }).click();
      await visible(notice(other.page, "The module is busy with another update"));
      await gone(other.page.getByRole("dialog", { name: "Updating" }));
      await gone(progress);
      const ask = page.getByRole("dialog", { name: "Switch to Normal Mode" });
      await visible(ask);
      assert.match(serviceLog(program), /User sdata UpdateProgress done/);
      assert.equal(await other.page.getByRole("dialog", { name: "Switch to Normal Mode" }).count(), 0, "only the page that synced is asked");
      await ask.getByRole("button", { name: "Stay in Download" }).click();
      await gone(ask);
      await textIs(page.getByTestId("value-Current Mode"), "Download");
    } finally {
      await other.context.close();
    }
  });
});
