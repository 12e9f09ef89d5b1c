// The page's About dialog against the real program: the version, the licence and the notices
// that the web host serves. QUILLON_SCREENSHOTS=DIR keeps a picture of the open dialog.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openPage, pageUrl, startProgram } from "./harness.mjs";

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

test("About shows the program's version, its licence and the notices of its libraries and the page's packages", async () => {
  const about = await (await fetch(new URL("about.json", pageUrl))).json();
  const { context, page } = await openPage(browser);
  await page.getByTestId("connecting").waitFor({ state: "detached", timeout: long });
  await page.getByRole("button", { name: "About" }).click();

  const dialog = page.getByRole("dialog", { name: "About Quillon" });
  await dialog.getByText(new RegExp(`^Version ${about.version.replaceAll(".", "\\.")} \\(page v\\d+\\.\\d+\\.\\d+\\)$`)).waitFor({ timeout: long });
  assert.match(about.version, /^\d+\.\d+\.\d+$/);
  assert.equal(await dialog.getByLabel("Licence").textContent(), about.license);
  const notices = await dialog.getByLabel("Third-party notices").textContent();
  assert.equal(notices, about.notices);
  for (const name of ["libQt6Widgets.so.6", "libzip.so.4", "\nreact ", "\n@mui/material "]) {
    assert.ok(notices.includes(name), name);
  }
  // The notices scroll inside the dialog rather than stretching it past the window.
  const box = await dialog.getByLabel("Third-party notices").boundingBox();
  assert.ok(box && box.height <= 260, `notices box ${box?.height}px high`);

  if (process.env.QUILLON_SCREENSHOTS) {
    fs.mkdirSync(process.env.QUILLON_SCREENSHOTS, { recursive: true });
    // After the dialog's fade-in, not half way through it.
    await page.waitForFunction(() => {
      for (let e = document.querySelector('[role="dialog"]'); e; e = e.parentElement) {
        if (getComputedStyle(e).opacity !== "1") return false;
      }
      return true;
    });
    await page.screenshot({ path: path.join(process.env.QUILLON_SCREENSHOTS, "about.png") });
  }
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached", timeout: long });
  await context.close();
});
