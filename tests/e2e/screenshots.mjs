// Drives the page through its main steps against the real program and saves a picture of each
// (scripts/screenshot-flows). The pictures are for looking at, not for the repository.
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, makeWav, openPage, startProgram, wavWithoutData } from "./harness.mjs";

const out = path.resolve(process.argv[2] ?? "build/screenshots/page");
fs.mkdirSync(out, { recursive: true });

// Waits until every open dialog has faded in.
async function settled(page) {
  await page.waitForFunction(() =>
    [...document.querySelectorAll(".MuiDialog-container")].every((d) => getComputedStyle(d).opacity === "1"),
  );
}

// Waits for the progress bar to show a value well between its ends. Checked in the page at each
// change of the document: a bar that moves fast is missed by asking from outside every so often.
async function midway(page) {
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const check = () => {
          const v = Number(document.querySelector('[role="dialog"] [role="progressbar"]')?.getAttribute("aria-valuenow"));
          if (v < 30 || v > 90 || Number.isNaN(v)) return;
          watcher.disconnect();
          clearTimeout(timer);
          resolve();
        };
        const watcher = new MutationObserver(check);
        const timer = setTimeout(() => {
          watcher.disconnect();
          reject(new Error("no progress between 30 and 90 within 120 s"));
        }, 120_000);
        watcher.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
        check();
      }),
  );
}

const program = await startProgram();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser);
  const shot = async (name) => {
    await page.screenshot({ path: path.join(out, `${name}.png`) });
    console.log(path.join(out, `${name}.png`));
  };
  await page.getByText("Connecting...").waitFor({ state: "hidden", timeout: 30_000 });
  await shot("01-connected");

  await page.getByTestId("import-input").setInputFiles([
    { name: "kick.wav", mimeType: "audio/wav", buffer: makeWav({ freq: 60 }) },
    { name: "Snare.WAV", mimeType: "audio/wav", buffer: makeWav({ freq: 200, seconds: 0.4 }) },
    { name: "hat.wav", mimeType: "audio/wav", buffer: makeWav({ rate: 96000, channels: 2, bits: 24, freq: 3000 }) },
    { name: "broken.wav", mimeType: "audio/wav", buffer: wavWithoutData() },
  ]);
  await page.getByRole("listitem", { name: "hat.wav" }).waitFor({ timeout: 30_000 });
  await page.getByText("broken.wav: Data chunk is not found").waitFor({ timeout: 30_000 });
  await shot("02-imported");

  await page.getByRole("listitem", { name: "kick.wav" }).dragTo(page.getByTestId("pad-1-top"));
  await page.getByRole("listitem", { name: "Snare.WAV" }).dragTo(page.getByTestId("pad-1-bottom"));
  await page.getByRole("listitem", { name: "hat.wav" }).dragTo(page.getByTestId("pad-12-top"));
  await page.getByTestId("pad-1-top").hover();
  await shot("03-pads");

  await page.getByLabel("Kit name").fill("My-Kit!");
  await page.getByLabel("Kit name").fill("A very long kit name");
  await shot("04-name-error");

  await page.getByLabel("Download Mode").click();
  await page.getByText("Enabled").waitFor({ timeout: 60_000 });
  await shot("05-download");

  await page.getByText("Empty Files").click();
  await settled(page);
  await shot("06-empty-dialog");
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByText("Do you want to empty all the files?").waitFor({ state: "detached" });

  // The demo's firmware server publishes newer images than the module holds.
  await page.getByRole("button", { name: "Firmware Update" }).click();
  await settled(page);
  await shot("07-firmware-confirm");
  await page.getByRole("button", { name: "Confirm" }).click();
  const progress = page.getByRole("dialog", { name: "Updating" });
  await progress.waitFor({ timeout: 60_000 });
  await midway(page);
  await shot("07-firmware-progress");
  await progress.waitFor({ state: "detached", timeout: 120_000 });
  const upToDate = page.getByRole("button", { name: "Firmware Up To Date" });
  await upToDate.waitFor({ timeout: 60_000 });
  await settled(page);
  await shot("07-firmware-current");
  for (let i = 0; i < 10; i++) await upToDate.click();
  await settled(page);
  await shot("07-wipe-dialog");
  await page.getByRole("button", { name: "Cancel" }).click();

  // Sync: a long sample, so that the progress can be caught between its ends.
  await page.getByTestId("import-input").setInputFiles([
    { name: "groove.wav", mimeType: "audio/wav", buffer: makeWav({ freq: 110, seconds: 20 }) },
  ]);
  await page.getByRole("listitem", { name: "groove.wav" }).waitFor({ timeout: 30_000 });
  await page.getByRole("listitem", { name: "groove.wav" }).dragTo(page.getByTestId("pad-2-top"));
  await page.getByRole("button", { name: "Sync" }).click();
  await progress.waitFor({ timeout: 60_000 });
  await midway(page);
  await shot("08-sync-progress");
  const switchAsk = page.getByRole("dialog", { name: "Switch to Normal Mode" });
  await switchAsk.waitFor({ timeout: 120_000 });
  await settled(page);
  await shot("08-sync-switch-to-normal");
  await page.getByRole("button", { name: "Stay in Download" }).click();
  await switchAsk.waitFor({ state: "detached" });

  // Sample data that is no plain file makes the service refuse the sync.
  const data = path.join(program.workdir, "waveLibData");
  fs.renameSync(data, `${data}.aside`);
  fs.mkdirSync(data);
  await page.getByRole("button", { name: "Sync" }).click();
  const failed = page.getByRole("dialog", { name: "Update Failed" });
  await failed.waitFor({ timeout: 60_000 });
  await settled(page);
  await shot("08-sync-failed");
  await failed.getByRole("button", { name: "OK" }).click();
  await failed.waitFor({ state: "detached" });
  fs.rmdirSync(data);
  fs.renameSync(`${data}.aside`, data);

  await page.getByTestId("pad-1-top").getByText("Vel: 0-127").click();
  await page.getByLabel("Velocity, pad 1, top", { exact: true }).fill("64");
  await page.getByLabel("Velocity, pad 1, top", { exact: true }).press("Enter");
  await page.getByTestId("pad-1-bottom").getByText("Vel: 0-127").click();
  await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).fill("100");
  await page.getByLabel("Velocity, pad 1, bottom", { exact: true }).press("Enter");
  await page.getByPlaceholder("Search wave files...").fill("a");
  await page.mouse.move(0, 0);
  await shot("09-velocity-and-search");
} finally {
  await browser.close();
  await program.stop();
}
