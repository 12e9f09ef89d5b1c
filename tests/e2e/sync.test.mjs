// A sync writes only what differs from what the demo module holds, and the progress dialog says
// what that is before the writes begin and how long is left while they run. One program.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, startProgram } from "./harness.mjs";

const long = 60_000;

let browser;
let program;
before(async () => {
  browser = await launchBrowser();
  program = await startProgram();
});
after(async () => {
  await browser?.close();
  await program?.stop();
});

const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (page, name) => page.getByRole("listitem", { name, exact: true });

function serviceLog() {
  try {
    return fs.readFileSync(path.join(program.workdir, "log"), "utf8");
  } catch {
    return "";
  }
}

// Every text the dialog's plan and time-left lines show, in order, however briefly: a sync with
// nothing to send closes its dialog faster than a poll could look.
async function recordSyncTexts(page) {
  await page.evaluate(() => {
    window.syncTexts = { plan: [], left: [] };
    const seen = (key, el) => {
      const list = window.syncTexts[key];
      if (el && list[list.length - 1] !== el.textContent) list.push(el.textContent);
    };
    new MutationObserver(() => {
      seen("plan", document.querySelector('[data-testid="sync-plan"]'));
      seen("left", document.querySelector('[data-testid="sync-time-left"]'));
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function takeSyncTexts(page) {
  return page.evaluate(() => {
    const t = window.syncTexts;
    window.syncTexts = { plan: [], left: [] };
    return t;
  });
}

// One sync from the button to the question that follows it, answered "Stay in Download".
async function syncOnce(page) {
  const ask = page.getByRole("dialog", { name: "Switch to Normal Mode" });
  const syncs = (serviceLog().match(/User sdata UpdateProgress done/g) ?? []).length;
  await page.getByRole("button", { name: "Sync" }).click();
  await eventually("the sync's end", () => (serviceLog().match(/User sdata UpdateProgress done/g) ?? []).length > syncs);
  await visible(ask);
  await ask.getByRole("button", { name: "Stay in Download" }).click();
  await gone(ask);
}

// The log's lines from the last sync's start on.
function lastSyncLog() {
  const log = serviceLog();
  return log.slice(log.lastIndexOf("FactoryLibSync"));
}

test("sync: the plan before the writes, the time left while they run, nothing written when nothing changed", async () => {
  const { context, page } = await openPage(browser);
  try {
    await page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
    await page.getByTestId("import-input").setInputFiles([{ name: "long.wav", mimeType: "audio/wav", buffer: makeWav({ seconds: 3, freq: 80 }) }]);
    await visible(row(page, "long.wav"));
    await row(page, "long.wav").dragTo(page.getByTestId("pad-1-top"));
    await visible(page.getByTestId("pad-1-top").getByText("long", { exact: true }));
    await page.getByLabel("Download Mode").click();
    await eventually("download mode", async () => (await page.getByTestId("value-Current Mode").textContent()) === "Download");
    await recordSyncTexts(page);

    // The fresh module holds neither the user's image nor the sample: both go, the sample's
    // 266,240 bytes in 3 blocks, at the demo's link speed slowly enough to be told the time left.
    await syncOnce(page);
    let texts = await takeSyncTexts(page);
    assert.equal(texts.plan.length, 1, `one plan: ${JSON.stringify(texts.plan)}`);
    assert.match(texts.plan[0], /^image and 3 of 3 blocks, about \d+ (s|min)$/);
    assert.ok(texts.left.length > 0, "the time left was shown");
    for (const t of texts.left) assert.match(t, /^about \d+ (s|min) left$/);
    let log = lastSyncLog();
    assert.match(log, /Starting firmware update\.\.\./);
    assert.match(log, /Starting ext data update\.\.\./);

    // The same library again: nothing to send, so nothing is announced or written.
    await syncOnce(page);
    texts = await takeSyncTexts(page);
    assert.deepEqual(texts.plan, ["nothing to write"]);
    assert.deepEqual(texts.left, []);
    log = lastSyncLog();
    assert.match(log, /Sync plan: image unchanged, 0 of 3 blocks, 0 bytes/);
    assert.doesNotMatch(log, /Starting firmware update|Starting ext data update|Firmware update set file/);

    // A second sample on a pad: the image (new addresses) and only the sample's block.
    await page.getByTestId("import-input").setInputFiles([{ name: "tick.wav", mimeType: "audio/wav", buffer: makeWav({ seconds: 0.1, freq: 900 }) }]);
    await visible(row(page, "tick.wav"));
    await row(page, "tick.wav").dragTo(page.getByTestId("pad-2-top"));
    await visible(page.getByTestId("pad-2-top").getByText("tick", { exact: true }));
    await syncOnce(page);
    texts = await takeSyncTexts(page);
    assert.equal(texts.plan.length, 1);
    assert.match(texts.plan[0], /^image and 1 of 3 blocks, about \d+ (s|min)$/);
    log = lastSyncLog();
    assert.deepEqual(log.match(/Crc mismatch: \d+/g), ["Crc mismatch: 2"]);
  } finally {
    await context.close();
  }
});
