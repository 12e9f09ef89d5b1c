import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import App from "./App";
import { FakeSocket } from "./state/fakeSocket";
import { Session } from "./state/session";
import { normalisePeak } from "./audio/edits";
import { encodeWavInt16, fromBase64, readPcm16Mono, toBase64 } from "./audio/wav";
import { prefsKey } from "./ui/importPrefs";

let session: Session;
const sock = () => FakeSocket.made[FakeSocket.made.length - 1];
const receive = (command: string, payload: unknown) =>
  act(() => sock().receive({ command, payload: typeof payload === "string" ? payload : JSON.stringify(payload) }));

beforeEach(() => {
  vi.useFakeTimers();
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  FakeSocket.made = [];
  session = new Session({ makeSocket: (url) => new FakeSocket(url) });
  session.start();
  render(<App session={session} />);
});

afterEach(() => {
  cleanup();
  session.stop();
  vi.useRealTimers();
});

const open = () => act(() => sock().open());
const waveLib = (names: string[], size = 12 * 1_048_576) =>
  receive("getWaveLib", { Size: size, CRC: 0, MaxSize: 213_909_504, WaveSamples: names.map((n) => ({ FileName: n, Preview: new Array(100).fill(128) })) });

describe("the screen", () => {
  test("the connecting overlay shows until the socket opens", () => {
    expect(screen.getByText("Connecting...")).toBeTruthy();
    open();
    expect(screen.queryByText("Connecting...")).toBeNull();
  });

  test("each row shows length, rate and size; the list sorts by them and back to library order", () => {
    open();
    receive("getWaveLib", {
      Size: 1_200_000,
      MaxSize: 213_909_504,
      WaveSamples: [
        { FileName: "long.wav", Length: 966_656, LoopEnd: 960_000, SampleRate: 48_000 },
        { FileName: "short.wav", Length: 4_096, LoopEnd: 4_000, SampleRate: 8_000 },
        { FileName: "mid.wav", Length: 90_112, LoopEnd: 88_200, SampleRate: 44_100 },
      ],
    });
    const list = screen.getByRole("list", { name: "Wave files" });
    const names = () => within(list).getAllByTestId("wave-name").map((r) => r.textContent);
    expect(within(screen.getByRole("listitem", { name: "long.wav" })).getByTestId("wave-details").textContent).toBe("10.0 s · 48 kHz · 944 KB");
    expect(within(screen.getByRole("listitem", { name: "short.wav" })).getByTestId("wave-details").textContent).toBe("0.25 s · 8 kHz · 4 KB");
    const sort = screen.getByLabelText("Sort wave files");
    for (const [by, order] of [
      ["length", ["short", "mid", "long"]],
      ["sizeDesc", ["long", "mid", "short"]],
      ["name", ["long", "mid", "short"]],
      ["library", ["long", "short", "mid"]],
    ] as const) {
      fireEvent.change(sort, { target: { value: by } });
      expect(names()).toEqual(order);
    }
  });

  test("wave rows show names without .wav; the two empty-list texts", () => {
    open();
    expect(screen.getByText("No wave files imported")).toBeTruthy();
    waveLib(["kick.wav", "Snare.WAV", "loop.aif"]);
    const list = screen.getByRole("list", { name: "Wave files" });
    expect(within(list).getAllByTestId("wave-name").map((r) => r.textContent)).toEqual(["kick", "Snare", "loop.aif"]);
    fireEvent.change(screen.getByPlaceholderText("Search wave files..."), { target: { value: "zz" } });
    expect(screen.getByText("No matching files found")).toBeTruthy();
  });

  test("pads are labelled Pad 1..9 and Ex 1..7 and start empty", () => {
    open();
    const cells = screen.getAllByRole("group").filter((g) => /^(Pad|Ex) \d+$/.test(g.getAttribute("aria-label") ?? ""));
    expect(cells.map((c) => c.getAttribute("aria-label"))).toEqual([
      ...Array.from({ length: 9 }, (_, i) => `Pad ${i + 1}`),
      ...Array.from({ length: 7 }, (_, i) => `Ex ${i + 1}`),
    ]);
    expect(screen.getAllByText("Drop Wave Here")).toHaveLength(32);
  });

  test("a filled section shows its name, the velocity label and the band", () => {
    open();
    waveLib(["kick.wav"]);
    act(() => session.dispatch({ type: "placeWave", pad: 1, layer: "top", fileName: "kick.wav" }));
    act(() => session.dispatch({ type: "setOverlay", pad: 1, layer: "top", value: 64 }));
    const top = screen.getByTestId("pad-1-top");
    expect(within(top).getByText("kick")).toBeTruthy();
    expect(within(top).getByText("Vel: 0-64")).toBeTruthy();
    expect(screen.getByTestId("band-1-top").style.width || getComputedStyle(screen.getByTestId("band-1-top")).width).toContain(`${(64 / 127) * 100}`);
    act(() => session.dispatch({ type: "placeWave", pad: 1, layer: "bottom", fileName: "kick.wav" }));
    act(() => session.dispatch({ type: "setOverlay", pad: 1, layer: "bottom", value: 100 }));
    expect(within(screen.getByTestId("pad-1-bottom")).getByText("Vel: 100-127")).toBeTruthy();
    const band = getComputedStyle(screen.getByTestId("band-1-bottom"));
    expect([band.right, band.left, band.width]).toEqual(["0px", "", `${(27 / 127) * 100}%`]);
    fireEvent.click(within(top).getByText("Vel: 0-64"));
    const field = within(top).getByLabelText("Velocity, pad 1, top") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "200" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(within(top).getByText("Vel: 0-127")).toBeTruthy();
  });

  test("by keyboard: a row selected with Enter or Space is placed by Enter on a section, never one that is gone", () => {
    open();
    waveLib(["kick.wav", "snare.wav"]);
    const top = screen.getByTestId("pad-3-top");
    // Nothing selected: Enter does nothing.
    fireEvent.keyDown(top, { key: "Enter" });
    expect(within(top).getByText("Drop Wave Here")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("listitem", { name: "snare.wav" }), { key: " " });
    expect(screen.getByRole("listitem", { name: "snare.wav" }).getAttribute("aria-current")).toBe("true");
    // Enter inside the section (on one of its controls) is that control's, not a placement.
    fireEvent.keyDown(top, { key: "Enter" });
    expect(within(top).getByText("snare")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("listitem", { name: "kick.wav" }), { key: "Enter" });
    fireEvent.keyDown(within(top).getByRole("button", { name: "Vel: 0-127, pad 3, top" }), { key: "Enter" });
    expect(within(top).getByText("snare")).toBeTruthy();
    fireEvent.keyDown(top, { key: "Enter" });
    expect(within(top).getByText("kick")).toBeTruthy();
    // A selected sample that left the list is not placed.
    waveLib(["snare.wav"]);
    const bottom = screen.getByTestId("pad-3-bottom");
    fireEvent.keyDown(bottom, { key: "Enter" });
    expect(within(bottom).getByText("Drop Wave Here")).toBeTruthy();
  });

  test("the kit selector: caption, buttons and a name error for 2 seconds", () => {
    open();
    expect(screen.getByText("KIT 01/01")).toBeTruthy();
    expect(screen.queryByText("- Kit")).toBeNull();
    fireEvent.click(screen.getByText("+ Kit"));
    expect(screen.getByText("KIT 02/02")).toBeTruthy();
    expect((screen.getByLabelText("Kit name") as HTMLInputElement).value).toBe("Kit 2");
    fireEvent.change(screen.getByLabelText("Kit name"), { target: { value: "kit 1" } });
    expect(screen.getByText("The kit name is existed, please rename it.")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.queryByText("The kit name is existed, please rename it.")).toBeNull();
    fireEvent.blur(screen.getByLabelText("Kit name"));
    expect((screen.getByLabelText("Kit name") as HTMLInputElement).value).toBe("Kit 2");
  });

  test("in normal mode the rows are empty, Sync does nothing and no firmware button shows", () => {
    open();
    receive("getDevStatus", { mode: "normal" });
    receive("getFwVersion", { serialNum: "SN7", fwVer: 65801 });
    expect(screen.getByTestId("value-Firmware").textContent).toBe("");
    expect(screen.getByTestId("value-Serial #").textContent).toBe("");
    expect(screen.queryByText("Firmware Up To Date")).toBeNull();
    const before = sock().sent.length;
    fireEvent.click(screen.getByText("Sync"));
    expect(sock().sent.length).toBe(before);
    expect(screen.getByText("Disabled")).toBeTruthy();
    expect(screen.getByText("Normal")).toBeTruthy();
  });

  test("in download mode the versions show, the storage bar and the firmware buttons", () => {
    open();
    receive("getDevStatus", { mode: "download" });
    receive("getFwVersion", { serialNum: "SN7", fwVer: 65801, remoteFwVer: 65801 });
    waveLib(["a.wav"], 18_454_528);
    expect(screen.getByTestId("value-Firmware").textContent).toBe("1.1.9");
    expect(screen.getByTestId("value-Serial #").textContent).toBe("SN7");
    // Against what imports may fill (20,000,000 bytes), the module's capacity beside it.
    expect(screen.getByTestId("value-Storage").textContent).toBe("17.6 / 19.1 MB");
    expect(screen.getByTestId("value-Module capacity").textContent).toBe("204 MB");
    const bar = screen.getByLabelText("Storage used").querySelector(".MuiLinearProgress-bar") as HTMLElement;
    expect(getComputedStyle(bar).backgroundColor).toBe("rgb(211, 47, 47)");
    expect(screen.getByText("Firmware Up To Date")).toBeTruthy();
    expect(screen.getByText("Enabled")).toBeTruthy();
    receive("getFwVersion", { remoteMlibVer: 9 });
    fireEvent.click(screen.getByText("Firmware Update"));
    expect(screen.getByText("Do you want to update the firmware?")).toBeTruthy();
  });

  test("in unknown mode the storage and the switch are left out", () => {
    open();
    receive("getDevStatus", { mode: "unknown" });
    expect(screen.queryByText("Storage")).toBeNull();
    expect(screen.queryByText("Download Mode")).toBeNull();
    expect(screen.getByText("Unknown")).toBeTruthy();
  });

  test("updateAllFw start shows the progress dialog at 0 %", () => {
    open();
    receive("updateAllFw", "start");
    expect(screen.getByText("Updating")).toBeTruthy();
    expect(screen.getByText("Updating, please wait...")).toBeTruthy();
    expect(screen.getByText("0%")).toBeTruthy();
    receive("updateAllFw", "37");
    expect(screen.getByText("37%")).toBeTruthy();
  });

  test("a sync's dialog says what it will write, then the time left, and neither once it is done", () => {
    open();
    receive("getDevStatus", { mode: "download" });
    fireEvent.click(screen.getByText("Sync"));
    receive("libSave", "");
    receive("userLibSync", "start");
    const dialog = screen.getByRole("dialog", { name: "Updating" });
    expect(within(dialog).queryByTestId("sync-plan")).toBeNull();
    receive("userLibSyncPlan", { image: true, blocks: 4, totalBlocks: 153, bytes: 1_380_000, seconds: 6 });
    expect(within(dialog).getByTestId("sync-plan").textContent).toBe("image and 4 of 153 blocks, about 6 s");
    expect(within(dialog).getByTestId("sync-time-left").textContent).toBe("about 6 s left");
    receive("userLibSync", "30");
    receive("userLibSyncLeft", "4");
    expect(within(dialog).getByTestId("sync-time-left").textContent).toBe("about 4 s left");
    receive("userLibSyncLeft", "0");
    expect(within(dialog).queryByTestId("sync-time-left")).toBeNull();
    expect(within(dialog).getByTestId("sync-plan").textContent).toBe("image and 4 of 153 blocks, about 6 s");
    receive("userLibSync", "done");
    expect(screen.queryByTestId("sync-plan")).toBeNull();
  });

  test("Empty Files asks first; Cancel keeps the list", () => {
    open();
    waveLib(["a.wav"]);
    fireEvent.click(screen.getByText("Empty Files"));
    expect(screen.getByText("Empty All Files")).toBeTruthy();
    expect(screen.getByText("Do you want to empty all the files?")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByText("Empty All Files")).toBeNull();
    expect(screen.getByRole("listitem", { name: "a.wav" })).toBeTruthy();
  });

  test("a filtered list draws each row with its own file's preview", () => {
    const drawn: { label: string; heights: number[] }[] = [];
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
      const entry = { label: this.getAttribute("aria-label") ?? "", heights: [] as number[] };
      drawn.push(entry);
      let y0 = 0;
      return {
        fillRect() {},
        beginPath() {},
        stroke() {},
        moveTo: (_x: number, y: number) => (y0 = y),
        lineTo: (_x: number, y: number) => entry.heights.push(Math.round(y - y0)),
      };
    } as never;
    open();
    receive("getWaveLib", {
      Size: 0,
      MaxSize: 213_909_504,
      WaveSamples: [
        { FileName: "a.wav", Preview: new Array(100).fill(255) },
        { FileName: "b.wav", Preview: new Array(100).fill(51) },
      ],
    });
    drawn.length = 0;
    fireEvent.change(screen.getByPlaceholderText("Search wave files..."), { target: { value: "b" } });
    const last = drawn.filter((d) => d.label === "Waveform of b.wav").at(-1);
    expect(last?.heights.length).toBe(100);
    expect(new Set(last?.heights)).toEqual(new Set([8]));
  });

  test("with 50 kits + Kit is not shown", () => {
    open();
    receive("getLib", { name: "NewLib", version: "1.0", kits: Array.from({ length: 50 }, (_, i) => ({ name: `K${i + 1}`, pads: [] })) });
    expect(screen.getByText("KIT 01/50")).toBeTruthy();
    expect(screen.queryByText("+ Kit")).toBeNull();
    expect(screen.getByText("- Kit")).toBeTruthy();
  });

  // Each dialog is named by its title, so that a screen reader (and a test) finds it by name.
  test.each<[string, () => void]>([
    ["Updating", () => receive("userLibSync", "start")],
    ["Update Failed", () => receive("userLibSync", "failed: device not found")],
    ["Switch to Normal Mode", () => receive("userLibSync", "done")],
    [
      "Empty All Files",
      () => {
        waveLib(["a.wav"]);
        fireEvent.click(screen.getByText("Empty Files"));
      },
    ],
    [
      "Update Firmware",
      () => {
        receive("getDevStatus", { mode: "download" });
        receive("getFwVersion", { fwVer: 65801, remoteFwVer: 65802 });
        fireEvent.click(screen.getByText("Firmware Update"));
      },
    ],
    [
      "Wipe Version Information",
      () => {
        receive("getDevStatus", { mode: "download" });
        receive("getFwVersion", { fwVer: 65801, remoteFwVer: 65801 });
        for (let i = 0; i < 10; i++) fireEvent.click(screen.getByText("Firmware Up To Date"));
      },
    ],
  ])("the %s dialog is named by its title", (title, show) => {
    open();
    show();
    expect(screen.getByRole("dialog", { name: title })).toBeTruthy();
  });

  test("a failed sync shows its message in an error dialog", () => {
    open();
    receive("userLibSync", "failed: device not found");
    expect(screen.getByText("device not found")).toBeTruthy();
  });
});

describe("sample edits on the screen", () => {
  const wavOf = (samples: number[], rate: number) => encodeWavInt16(Int16Array.from(samples), rate);
  const sentOf = (command: string) => sock().sent.map((t) => JSON.parse(t)).filter((c) => c.command === command);
  // jsdom's files have no arrayBuffer(); its FileReader reads them as a browser would.
  beforeEach(() => {
    File.prototype.arrayBuffer ??= function (this: File) {
      return new Promise<ArrayBuffer>((ok) => {
        const r = new FileReader();
        r.onload = () => ok(r.result as ArrayBuffer);
        r.readAsArrayBuffer(this);
      });
    };
  });
  // File reading runs on the real clock (jsdom's FileReader reports by a timer).
  const settle = () => act(async () => {
    await new Promise((r) => setTimeout(r, 50));
  });

  test("with edits asked for, an import opens the dialog and sends the edited file; the choice can be kept", async () => {
    localStorage.clear();
    open();
    waveLib([]);
    fireEvent.click(screen.getByLabelText("Edit samples at import"));
    vi.useRealTimers();
    const file = new File([wavOf([0, 0, 100, -2000, 500, 0, 0], 1000).buffer as ArrayBuffer], "t.wav");
    fireEvent.change(screen.getByTestId("import-input"), { target: { files: [file] } });
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Import t.wav" });
    expect(within(dialog).getByTestId("edit-before").textContent).toBe("Before: 0.01 s, peak -24.3 dBFS");
    fireEvent.click(within(dialog).getByLabelText("Normalise to -0.3 dBFS"));
    expect(within(dialog).getByTestId("edit-after").textContent).toBe("After: 0.01 s, peak -0.3 dBFS");
    fireEvent.click(within(dialog).getByLabelText("Keep these edits as the defaults of the next imports"));
    expect(sentOf("waveImport")).toEqual([]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Import" }));
    const [sent] = sentOf("waveImport").map((c) => JSON.parse(c.payload));
    expect(sent.fileName).toBe("t.wav");
    const pcm = readPcm16Mono(fromBase64(sent.data))!;
    expect(pcm.samples[3]).toBe(-normalisePeak);
    expect(JSON.parse(localStorage.getItem(prefsKey)!)).toEqual({ ask: true, edits: { trim: false, normalise: true, gainDb: 0, fadeOutMs: 0 } });
  });

  test("a library sample: fetched, edited without its block fill, and replaced under its name", async () => {
    open();
    receive("getWaveLib", { Size: 2048, MaxSize: 213_909_504, WaveSamples: [{ FileName: "k.wav", Length: 2048, LoopEnd: 8, SampleRate: 1000 }] });
    fireEvent.click(screen.getByRole("button", { name: "Edit k.wav" }));
    expect(sentOf("getWaveFile")).toEqual([{ command: "getWaveFile", payload: "k.wav" }]);
    const dialog = screen.getByRole("dialog", { name: "Edit k" });
    expect(within(dialog).getByRole("status").textContent).toBe("Reading the sample...");
    // The service sends the stored 2048 bytes: 4 samples of sound, then the fill.
    const stored = [4000, -8000, 2000, 1000, ...new Array(1020).fill(0)];
    act(() => sock().receive({ command: "getWaveFile", fileName: "k.wav", payload: toBase64(wavOf(stored, 1000)) }));
    expect(within(dialog).getByTestId("edit-before").textContent).toBe("Before: 0.00 s, peak -12.2 dBFS");
    const replace = within(dialog).getByRole("button", { name: "Replace" });
    expect((replace as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Gain (dB)"), { target: { value: "-6.0206" } });
    fireEvent.click(replace);
    expect(sentOf("waveDelete")).toEqual([{ command: "waveDelete", payload: "k.wav" }]);
    receive("waveDelete", "ok");
    const sent = sentOf("waveImport").map((c) => JSON.parse(c.payload));
    expect(sent.map((s) => s.fileName)).toEqual(["k.wav"]);
    expect(Array.from(readPcm16Mono(fromBase64(sent[0].data))!.samples)).toEqual([2000, -4000, 1000, 500]);
    expect(screen.queryByRole("dialog", { name: "Edit k" })).toBeNull();
  });
});
