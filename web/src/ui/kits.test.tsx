// The kit tools, undo keys, sample usage and "Remove unused" on the screen, over a fake socket.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import App from "../App";
import { FakeSocket } from "../state/fakeSocket";
import { Session } from "../state/session";
import { libWith } from "../state/testkit";

let session: Session;
const sock = () => FakeSocket.made[FakeSocket.made.length - 1];
const receive = (command: string, payload: unknown) =>
  act(() => sock().receive({ command, payload: typeof payload === "string" ? payload : JSON.stringify(payload) }));
const layer = (top: string, bottom = "") => ({
  keyValue: 49,
  Samples: [
    { name: top, velLow: 0, velHi: 127, loop: false },
    { name: bottom, velLow: 0, velHi: 127, loop: false },
  ],
});
const empty = layer("");

beforeEach(() => {
  vi.useFakeTimers();
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  FakeSocket.made = [];
  session = new Session({ makeSocket: (url) => new FakeSocket(url) });
  session.start();
  render(<App session={session} />);
  act(() => sock().open());
  // Kit "Kick": a.wav on pad 1 (both layers) and Ex 1; kit "Snare": a.wav on pad 2. b.wav unused.
  receive("getLib", libWith([{ name: "Kick", pads: [layer("a.wav", "a.wav"), ...Array(8).fill(empty), layer("", "a.wav")] }, { name: "Snare", pads: [empty, layer("a.wav")] }]));
  receive("getWaveLib", { Size: 0, CRC: 0, MaxSize: 213_909_504, WaveSamples: ["a.wav", "b.wav"].map((FileName) => ({ FileName, Preview: [] })) });
});

afterEach(() => {
  cleanup();
  session.stop();
  vi.useRealTimers();
});

const row = (name: string) => screen.getByRole("listitem", { name });
const pad = (label: string) => screen.getByRole("group", { name: label });
const marked = () =>
  screen
    .getAllByRole("group")
    .filter((g) => g.dataset.marked === "true")
    .map((g) => g.getAttribute("aria-label"));

describe("sample usage", () => {
  test("each row counts the pads of every kit that use its sample; selecting it marks those of the kit shown", () => {
    expect(within(row("a.wav")).getByTestId("usage").textContent).toBe("3 pads");
    expect(within(row("a.wav")).getByTestId("usage").title).toBe("Used on Kit 1: Pad 1, Ex 1; Kit 2: Pad 2");
    expect(within(row("b.wav")).getByTestId("usage").textContent).toBe("Unused");
    expect(marked()).toEqual([]);

    fireEvent.click(row("a.wav"));
    expect(marked()).toEqual(["Pad 1", "Ex 1"]);
    // The kits that use it, for those not on screen.
    expect(screen.getByTestId("selected-usage").textContent).toBe("a: 3 pads in KIT 01, 02");
    fireEvent.click(screen.getByRole("button", { name: "Next kit" }));
    expect(marked()).toEqual(["Pad 2"]);

    // The count follows the edits: placing b.wav counts it, and marks it once selected.
    fireEvent.click(row("b.wav"));
    expect(marked()).toEqual([]);
    expect(screen.getByTestId("selected-usage").textContent).toBe("b: Unused");
    act(() => session.dispatch({ type: "placeWave", pad: 16, layer: "bottom", fileName: "b.wav" }));
    expect(within(row("b.wav")).getByTestId("usage").textContent).toBe("1 pad");
    expect(marked()).toEqual(["Ex 7"]);
  });

  test("Remove unused lists what it deletes and deletes it only on Delete", () => {
    fireEvent.click(screen.getByRole("button", { name: "Remove unused" }));
    const ask = screen.getByRole("dialog", { name: "Remove Unused Samples" });
    expect(within(ask).getByText("No pad of any kit uses this sample. Delete it from the library?")).toBeTruthy();
    expect(within(within(ask).getByRole("list", { name: "Samples to delete" })).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["b"]);
    fireEvent.click(within(ask).getByRole("button", { name: "Cancel" }));
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByRole("dialog", { name: "Remove Unused Samples" })).toBeNull();
    expect(sock().commands()).not.toContain("waveDelete");

    fireEvent.click(screen.getByRole("button", { name: "Remove unused" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Remove Unused Samples" })).getByRole("button", { name: "Delete" }));
    expect(sock().sent.map((t) => JSON.parse(t)).filter((c) => c.command === "waveDelete")).toEqual([{ command: "waveDelete", payload: "b.wav" }]);
    expect(screen.queryByRole("listitem", { name: "b.wav" })).toBeNull();
  });
});

describe("kit tools and undo", () => {
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
  const kitName = () => (screen.getByLabelText("Kit name") as HTMLInputElement).value;

  test("Undo and Redo buttons and keys take back and redo a duplicate; keys typed in a text field stay its own", () => {
    const sentBefore = sock().sent.length;
    expect([button("Undo").disabled, button("Redo").disabled, button("Move Earlier").disabled]).toEqual([true, true, true]);
    fireEvent.click(button("Duplicate Kit"));
    expect(screen.getByText("KIT 02/03")).toBeTruthy();
    expect(kitName()).toBe("Kick 2");

    fireEvent.keyDown(screen.getByLabelText("Kit name"), { key: "z", ctrlKey: true });
    expect(screen.getByText("KIT 02/03")).toBeTruthy();

    fireEvent.keyDown(document.body, { key: "z", ctrlKey: true });
    expect(screen.getByText("KIT 01/02")).toBeTruthy();
    expect(button("Undo").disabled).toBe(true);
    fireEvent.keyDown(document.body, { key: "Z", ctrlKey: true, shiftKey: true });
    expect(screen.getByText("KIT 02/03")).toBeTruthy();
    fireEvent.click(button("Undo"));
    fireEvent.click(button("Redo"));
    expect(kitName()).toBe("Kick 2");
    // None of it went to the service.
    expect(sock().commands().slice(sentBefore)).toEqual([]);
  });

  test("a pad copied by its button or Ctrl+C is pasted onto another kit's pad by Ctrl+V or its button", () => {
    const paste = () => within(pad("Pad 5")).getByRole("button", { name: "Paste onto Pad 5" }) as HTMLButtonElement;
    expect(paste().disabled).toBe(true);
    fireEvent.keyDown(within(pad("Ex 1")).getByTestId("pad-10-bottom"), { key: "c", ctrlKey: true });
    expect(screen.getByText("Copied: Ex 1 of KIT 01")).toBeTruthy();
    fireEvent.click(button("Next kit"));
    fireEvent.keyDown(within(pad("Pad 3")).getByTestId("pad-3-top"), { key: "v", ctrlKey: true });
    expect(within(screen.getByTestId("pad-3-bottom")).getByText("a")).toBeTruthy();

    fireEvent.click(within(pad("Pad 2")).getByRole("button", { name: "Copy Pad 2" }));
    fireEvent.click(paste());
    expect(within(screen.getByTestId("pad-5-top")).getByText("a")).toBeTruthy();
    expect(within(screen.getByTestId("pad-5-bottom")).getByText("Drop Wave Here")).toBeTruthy();
  });
});
