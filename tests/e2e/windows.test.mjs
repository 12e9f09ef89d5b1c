// Unsaved edits, several windows on one library, and what the web host
// sends on a first and a later visit. One program for the whole file; each test opens its own
// pages and leaves the library as it found it where a later test depends on it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { eventually, launchBrowser, makeWav, openPage, pageUrl, startProgram, watchPage } from "./harness.mjs";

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

const connected = (page) => page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
const visible = (locator) => locator.waitFor({ state: "visible", timeout: long });
const gone = (locator) => locator.waitFor({ state: "detached", timeout: long });
const row = (page, name) => page.getByRole("listitem", { name, exact: true });
const kitName = (page) => page.getByLabel("Kit name");
const saveButton = (page) => page.getByRole("button", { name: "Save", exact: true });
const slib = () => {
  try {
    return JSON.parse(fs.readFileSync(path.join(program.workdir, "slib.json"), "utf8"));
  } catch {
    return null;
  }
};

async function importFiles(page, names) {
  await page.getByTestId("import-input").setInputFiles(names.map((name, i) => ({ name, mimeType: "audio/wav", buffer: makeWav({ freq: 100 + 50 * i }) })));
  for (const name of names) await visible(row(page, name));
}

async function renameKit(page, name) {
  await kitName(page).fill(name);
  await kitName(page).press("Enter");
}

async function open() {
  const { context, page } = await openPage(browser);
  await connected(page);
  return { context, page };
}

test("a delete keeps the unsaved edits of kits and pads, taking only the sample off its layers", async () => {
  const { context, page } = await open();
  try {
    await importFiles(page, ["gone.wav", "kept.wav"]);
    await row(page, "gone.wav").dragTo(page.getByTestId("pad-1-top"));
    await row(page, "kept.wav").dragTo(page.getByTestId("pad-2-top"));
    await renameKit(page, "Unsaved");
    assert.equal(await saveButton(page).getAttribute("data-unsaved"), "true");

    await row(page, "gone.wav").dragTo(page.getByTestId("trash"));
    await gone(row(page, "gone.wav"));
    // The delete's answer has come once the list was read again; the edits are still there.
    await eventually("the delete answered", async () => !(await row(page, "gone.wav").count()));
    await visible(page.getByTestId("pad-1-top").getByText("Drop Wave Here"));
    await visible(page.getByTestId("pad-2-top").getByText("kept", { exact: true }));
    assert.equal(await kitName(page).inputValue(), "Unsaved");

    // Save says so, and the mark goes.
    await saveButton(page).click();
    await visible(page.getByRole("status").filter({ hasText: /^Saved$/ }));
    await eventually("saved", () => slib()?.kits?.[0]?.name === "Unsaved");
    assert.equal(await saveButton(page).getAttribute("data-unsaved"), "false");
    assert.equal(slib().kits[0].pads[1].Samples[0].name, "kept.wav");

    // An empty too keeps the kits that were not saved.
    await renameKit(page, "Again");
    await page.getByRole("button", { name: "Empty Files" }).click();
    await page.getByRole("button", { name: "Confirm" }).click();
    await visible(page.getByText("No wave files imported"));
    await visible(page.getByTestId("pad-2-top").getByText("Drop Wave Here"));
    assert.equal(await kitName(page).inputValue(), "Again");
    await saveButton(page).click();
    await eventually("saved after the empty", () => slib()?.kits?.[0]?.name === "Again");
  } finally {
    await context.close();
  }
});

test("two windows: each sees the other's saves and imports; over unsaved edits it asks, and Save asks before replacing", async () => {
  const a = await open();
  const b = await open();
  try {
    // A's save reaches B at once, which has no edits.
    await renameKit(a.page, "FromA");
    await saveButton(a.page).click();
    await eventually("B shows A's kit", async () => (await kitName(b.page).inputValue()) === "FromA");
    // So does an import.
    await importFiles(a.page, ["shared.wav"]);
    await visible(row(b.page, "shared.wav"));

    // B has edits of its own when A saves again: B is asked.
    await b.page.getByRole("button", { name: "+ Kit" }).click();
    await renameKit(a.page, "SecondA");
    await saveButton(a.page).click();
    const banner = b.page.getByRole("alert").filter({ hasText: "The library was changed in another window" });
    await visible(banner);
    assert.equal(await b.page.getByText("KIT 02/02").count(), 1);

    // Keep mine: B's Save asks before it replaces A's change.
    await banner.getByRole("button", { name: "Keep mine" }).click();
    await gone(banner);
    await saveButton(b.page).click();
    const ask = b.page.getByRole("dialog", { name: "Replace the Other Window's Change" });
    await visible(ask);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await gone(ask);
    assert.equal(slib().kits[0].name, "SecondA");
    await saveButton(b.page).click();
    await ask.getByRole("button", { name: "Save" }).click();
    // Until it has gone the dialog hides the page, and its own Save is the only one found.
    await gone(ask);
    await eventually("B's two kits saved", () => slib()?.kits?.length === 2);
    // A had no edits: it reads B's library at once.
    await visible(a.page.getByText("KIT 01/02"));

    // Reload takes the other window's library.
    await a.page.getByRole("button", { name: "- Kit" }).click();
    await renameKit(b.page, "ThirdB");
    await saveButton(b.page).click();
    const bannerA = a.page.getByRole("alert").filter({ hasText: "The library was changed in another window" });
    await visible(bannerA);
    await bannerA.getByRole("button", { name: "Reload" }).click();
    await visible(a.page.getByText("KIT 01/02"));
    await a.page.getByRole("button", { name: "Next kit" }).click();
    assert.equal(await kitName(a.page).inputValue(), "ThirdB");
    assert.equal(await saveButton(a.page).getAttribute("data-unsaved"), "false");
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test("leaving with unsaved edits asks first; a rejected kit name leaves the field with its error", async () => {
  const { context, page } = await open();
  try {
    // The field shows the saved library's first kit once the page has read it.
    const first = slib()?.kits?.[0]?.name ?? "Kit 1";
    await eventually(`the first kit ${first} shown`, async () => (await kitName(page).inputValue()) === first);
    const kept = await kitName(page).inputValue();
    await kitName(page).fill("!!!");
    await visible(page.getByRole("alert").filter({ hasText: "The file name cannot contain" }));
    await gone(page.getByRole("alert").filter({ hasText: "The file name cannot contain" }));
    assert.equal(await kitName(page).inputValue(), kept);
    await kitName(page).press("Enter");

    // Without edits the page goes without a question; with one it asks.
    await page.getByRole("button", { name: "+ Kit" }).click();
    const asked = page.waitForEvent("dialog");
    await page.close({ runBeforeUnload: true });
    const dialog = await asked;
    assert.equal(dialog.type(), "beforeunload");
    await dialog.dismiss();
    assert.equal(page.isClosed(), false);
  } finally {
    await context.close();
  }
});

// Bytes that the page's own documents and files took from the network, per document (the one
// reload of a tab is a document of its own), from Chromium's own accounting.
async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: false });
  const loaders = new Map(); // loaderId -> { bytes, requests, encodings }
  const byRequest = new Map();
  cdp.on("Network.requestWillBeSent", (e) => {
    if (e.request.url.startsWith("ws:")) return;
    if (!loaders.has(e.loaderId)) loaders.set(e.loaderId, { bytes: 0, requests: 0, statuses: [], gzip: [] });
    loaders.get(e.loaderId).requests++;
    byRequest.set(e.requestId, e.loaderId);
  });
  cdp.on("Network.responseReceived", (e) => {
    const l = loaders.get(byRequest.get(e.requestId));
    if (!l || e.response.fromDiskCache) return;
    l.statuses.push(`${e.response.status} ${new URL(e.response.url).pathname}`);
    const enc = Object.entries(e.response.headers).find(([k]) => k.toLowerCase() === "content-encoding")?.[1];
    if (enc === "gzip") l.gzip.push(new URL(e.response.url).pathname);
  });
  cdp.on("Network.loadingFinished", (e) => {
    const l = loaders.get(byRequest.get(e.requestId));
    if (l) l.bytes += e.encodedDataLength;
  });
  return () => [...loaders.values()];
}

async function visit(context) {
  const page = await context.newPage();
  const counted = await countBytes(page);
  await page.goto(pageUrl);
  // The one reload of the tab, then the page it leaves.
  await eventually("the one reload", () =>
    page.evaluate(() => performance.getEntriesByType("navigation")[0]?.type === "reload").catch(() => false),
  );
  await page.waitForLoadState("load");
  await connected(page);
  return { page, documents: counted() };
}

test("the first visit's reload and a later visit take almost nothing from the network", async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  context.on("page", (p) => watchPage(p));
  try {
    const first = await visit(context);
    const later = await visit(context);
    assert.equal(first.documents.length, 2, JSON.stringify(first.documents));
    const [load, reload] = first.documents;
    const [laterLoad, laterReload] = later.documents;
    const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
    console.log(
      `first visit: ${kb(load.bytes)} in ${load.requests} requests; its reload: ${kb(reload.bytes)} in ${reload.requests} requests ` +
        `(${((100 * reload.bytes) / load.bytes).toFixed(1)} % of the first); a later visit: ${kb(laterLoad.bytes)} + reload ${kb(laterReload.bytes)} ` +
        `(${((100 * (laterLoad.bytes + laterReload.bytes)) / load.bytes).toFixed(1)} % of the first)`,
    );
    // Text comes compressed: the script bundle and the page itself.
    assert.ok(load.gzip.some((p) => /^\/static\/js\/main\..{8}\.js$/.test(p)), JSON.stringify(load));
    assert.ok(load.gzip.includes("/"), JSON.stringify(load));
    // The reload takes the page's validation (304) and the bundles from the browser's cache.
    assert.ok(reload.bytes < load.bytes / 20, JSON.stringify({ load, reload }));
    assert.ok(laterLoad.bytes + laterReload.bytes < load.bytes / 10, JSON.stringify(later.documents));
  } finally {
    await context.close();
  }
});

test("after the last reconnection attempt the overlay offers Retry, which connects once the service answers", async () => {
  // The page's clock runs only when the test moves it, and its sockets fail at once while
  // `__refuse` holds, as a service that is not listening does: fifty attempts need no minute
  // of real time, and Chromium's pacing of refused connections plays no part.
  const { context, page } = await openPage(browser, {
    beforeGoto: async (p) => {
      await p.clock.install();
      await p.addInitScript(() => {
        const Native = window.WebSocket;
        window.__refuse = true;
        window.__attempts = 0;
        window.WebSocket = function (url, protocols) {
          if (!window.__refuse) return new Native(url, protocols);
          window.__attempts++;
          const ws = { readyState: 0, onopen: null, onerror: null, onclose: null, onmessage: null, send() {}, close() {} };
          Promise.resolve().then(() => {
            ws.readyState = 3;
            ws.onerror?.(new Event("error"));
            ws.onclose?.(new CloseEvent("close", { code: 1006 }));
          });
          return ws;
        };
        Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
      });
    },
  });
  try {
    const retry = page.getByRole("button", { name: "Retry" });
    await visible(page.getByText("Connecting..."));
    assert.equal(await retry.count(), 0, "no Retry while attempts remain");
    for (let s = 0; s < 49; s++) await page.clock.runFor(1000);
    assert.equal(await retry.count(), 0, "no Retry before the last attempt");
    for (let s = 0; s < 5; s++) await page.clock.runFor(1000);
    await visible(retry);
    await visible(page.getByText("The service did not answer."));
    // The first socket and fifty attempts, and none after them however long the page waits.
    assert.equal(await page.evaluate(() => window.__attempts), 51);
    await page.clock.runFor(60_000);
    assert.equal(await page.evaluate(() => window.__attempts), 51);

    // The service answers again: Retry connects, and the page reads everything.
    await page.evaluate(() => (window.__refuse = false));
    await retry.click();
    await eventually("the page connected after Retry", async () => {
      await page.clock.runFor(500);
      return (await page.getByTestId("connecting").count()) === 0;
    });
    await visible(page.getByText("KIT 01/", { exact: false }));
  } finally {
    await context.close();
  }
});
