import { describe, expect, test } from "vitest";
import { duplicateName, placesText, unusedWaves, waveUsage } from "./kits";
import { libSaveJson } from "./library";
import { type State, MAX_KITS, emptyPads } from "./model";
import { noneUnusedText } from "./reducer";
import { connected, libWith, msg, run, sent, sentNames } from "./testkit";

const pad = (top: string, bottom = "", topHi = 127, bottomLow = 0) => ({
  keyValue: 49,
  Samples: [
    { name: top, velLow: 0, velHi: topHi, loop: false },
    { name: bottom, velLow: bottomLow, velHi: 127, loop: true },
  ],
});
const none = pad("");

// Kits "Kick" (a.wav top and bottom of pad 1, b.wav on Ex 1) and "Snare" (a.wav on pad 2);
// c.wav and d.wav listed and used nowhere.
function loaded(extra: Partial<State> = {}): State {
  const kick = [pad("a.wav", "a.wav", 100, 20), none, none, none, none, none, none, none, none, pad("", "b.wav", 0, 64)];
  return run(
    connected(extra),
    msg("getLib", libWith([{ name: "Kick", pads: kick }, { name: "Snare", pads: [none, pad("a.wav")] }])),
    msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: ["a.wav", "b.wav", "c.wav", "d.wav"].map((FileName) => ({ FileName, Preview: [] })) }),
  ).state;
}

describe("kit names of copies", () => {
  test.each<[string, string[], string]>([
    ["Kick", ["Kick"], "Kick 2"],
    ["Kick", ["Kick", "kick 2", "KICK 3"], "Kick 4"],
    // Within 13 characters: the name is shortened, not the number.
    ["Thirteen Char", ["Thirteen Char"], "Thirteen Ch 2"],
    ["Abcdefghijk 2", ["Abcdefghijk 2"], "Abcdefghijk 3"],
    ["Abcdefghij  Z", ["Abcdefghij  Z"], "Abcdefghij 2"],
    // Names the kit-name rules would not take are put in their form first.
    ["Hi-Hat!", ["Hi-Hat!"], "Hi Hat 2"],
    ["--", ["--"], "Kit 3"],
    ["", ["", "Kit 3"], "Kit 3 1"],
  ])("%j among %j is copied as %j", (source, names, expected) => {
    expect(duplicateName(source, names, 3)).toBe(expected);
  });
});

describe("kits", () => {
  test("duplicate: the copy goes after its kit under the next free name with every layer, and is shown", () => {
    const s = run(loaded(), { type: "addKit" }, { type: "prevKit" }, { type: "prevKit" }, { type: "openVelocity", pad: 1, layer: "top" }).state;
    const { state } = run(s, { type: "duplicateKit" });
    expect(state.totalKits).toBe(4);
    expect([1, 2, 3, 4].map((k) => state.kitNames[k])).toEqual(["Kick", "Kick 2", "Snare", "Kit 3"]);
    expect(state).toMatchObject({ currentKit: 2, kitNameField: "Kick 2" });
    expect(state.kitPads[2].map((p) => ({ ...p, topEditing: false }))).toEqual(s.kitPads[1].map((p) => ({ ...p, topEditing: false })));
    // The copy is a kit of its own: its velocity field is not open, and editing it leaves the
    // original as it was.
    expect(state.kitPads[2][0].topEditing).toBe(false);
    const edited = run(state, { type: "clearLayer", pad: 1, layer: "top" }).state;
    expect([edited.kitPads[1][0].topWave, edited.kitPads[2][0].topWave]).toEqual(["a.wav", null]);
    // The saved library holds the copy in its place.
    const saved = JSON.parse(libSaveJson(state));
    expect(saved.kits.map((k: { name: string }) => k.name)).toEqual(["Kick", "Kick 2", "Snare", "Kit 3"]);
    expect(saved.kits[1].pads).toEqual(saved.kits[0].pads);
  });

  test(`duplicate does nothing at ${MAX_KITS} kits`, () => {
    const kitPads: State["kitPads"] = {};
    const kitNames: State["kitNames"] = {};
    for (let k = 1; k <= MAX_KITS; k++) {
      kitPads[k] = emptyPads();
      kitNames[k] = `Kit ${k}`;
    }
    const s = connected({ kitPads, kitNames, totalKits: MAX_KITS });
    expect(run(s, { type: "duplicateKit" }).state).toBe(s);
  });

  test.each<[string, number, -1 | 1, string[], number]>([
    ["the first kit later", 1, 1, ["B", "A", "C"], 2],
    ["the last kit earlier", 3, -1, ["A", "C", "B"], 2],
    ["the middle kit earlier", 2, -1, ["B", "A", "C"], 1],
    ["the first kit earlier: nothing", 1, -1, ["A", "B", "C"], 1],
    ["the last kit later: nothing", 3, 1, ["A", "B", "C"], 3],
  ])("moving %s", (_, from, by, names, shown) => {
    const s = run(connected(), msg("getLib", libWith([{ name: "A", pads: [pad("a.wav")] }, { name: "B", pads: [pad("b.wav")] }, { name: "C", pads: [pad("c.wav")] }]))).state;
    const at = run(s, ...Array.from({ length: from - 1 }, () => ({ type: "nextKit" }) as const)).state;
    const { state } = run(at, { type: "moveKit", by });
    expect([1, 2, 3].map((k) => state.kitNames[k])).toEqual(names);
    // Each kit's pads go with its name.
    expect([1, 2, 3].map((k) => state.kitPads[k][0].topWave)).toEqual(names.map((n) => `${n.toLowerCase()}.wav`));
    expect([state.currentKit, state.kitNameField]).toEqual([shown, names[shown - 1]]);
  });

  test("clear: the kit's pads are a new kit's, its name and the other kits stay", () => {
    const { state } = run(loaded(), { type: "clearKit" });
    expect(state.kitPads[1]).toEqual(emptyPads());
    expect(state.kitNames[1]).toBe("Kick");
    expect(state.kitPads[2][1].topWave).toBe("a.wav");
  });

  test("a copied pad is pasted with both layers, bounds and loops, within its kit and on another; the copy is unchanged by later edits", () => {
    const s = run(loaded(), { type: "copyPad", pad: 1 }, { type: "clearLayer", pad: 1, layer: "top" }).state;
    expect(s.padClipboard?.kit).toBe(1);
    const within = run(s, { type: "pastePad", pad: 16 }).state;
    const copied = { topWave: "a.wav", bottomWave: "a.wav", topOverlay: 100, bottomOverlay: 20, topLoopEnabled: false, bottomLoopEnabled: true };
    expect(within.kitPads[1][15]).toMatchObject({ id: 16, ...copied });
    const across = run(within, { type: "nextKit" }, { type: "pastePad", pad: 2 }).state;
    expect(across.kitPads[2][1]).toMatchObject({ id: 2, ...copied });
    expect(across.kitPads[2][0].topWave).toBeNull();
    expect(sent(run(within, { type: "nextKit" }, { type: "pastePad", pad: 2 }).effects)).toEqual([]);
  });
});

describe("sample usage", () => {
  test("each sample's pads over every kit, a pad with it on both layers once", () => {
    const s = loaded();
    const usage = waveUsage(s);
    expect(Object.fromEntries(usage)).toEqual({
      "a.wav": [
        { kit: 1, pad: 1 },
        { kit: 2, pad: 2 },
      ],
      "b.wav": [{ kit: 1, pad: 10 }],
    });
    expect(placesText(usage.get("a.wav")!)).toBe("Kit 1: Pad 1; Kit 2: Pad 2");
    expect(placesText([{ kit: 1, pad: 1 }, { kit: 1, pad: 10 }, { kit: 4, pad: 16 }])).toBe("Kit 1: Pad 1, Ex 1; Kit 4: Ex 7");
    // Unsaved edits count: usage follows what the page shows.
    expect(unusedWaves(run(s, { type: "placeWave", pad: 3, layer: "bottom", fileName: "d.wav" }).state)).toEqual(["c.wav"]);
    // An import whose answer has not come is not offered for removal.
    expect(unusedWaves({ ...s, pendingImports: ["d.wav"] })).toEqual(["c.wav"]);
  });

  test("Remove unused asks with the list, deletes each on the word, and the last answer reads the libraries again", () => {
    const asked = run(loaded(), { type: "askRemoveUnused" });
    expect(asked.state.removeUnusedAsk).toEqual(["c.wav", "d.wav"]);
    expect(asked.effects).toEqual([]);
    expect(run(asked.state, { type: "cancelRemoveUnused" }).state.removeUnusedAsk).toBeNull();

    const done = run(asked.state, { type: "confirmRemoveUnused" });
    expect(sent(done.effects)).toEqual([
      { command: "waveDelete", payload: "c.wav" },
      { command: "waveDelete", payload: "d.wav" },
    ]);
    expect(done.state).toMatchObject({ waves: ["a.wav", "b.wav"], removeUnusedAsk: null, deletesAwaited: 2 });
    const first = run(done.state, msg("waveDelete", "ok"));
    expect(first.effects).toEqual([]);
    const last = run(first.state, msg("waveDelete", "ok"));
    expect(sentNames(last.effects)).toEqual(["getLib", "getWaveLib"]);
    expect(last.state.deletesAwaited).toBe(0);
  });

  test("a refused delete of the batch says so; the list read at the end shows it again", () => {
    const s = run(loaded(), { type: "askRemoveUnused" }, { type: "confirmRemoveUnused" }, msg("waveDelete", "remove c.wav: Input/output error")).state;
    expect(s.notices.map((n) => n.text)).toEqual(["remove c.wav: Input/output error"]);
    expect(sentNames(run(s, msg("waveDelete", "ok")).effects)).toContain("getWaveLib");
  });

  test("only what is still listed and unused when the word comes is deleted; with nothing unused a notice says so", () => {
    const s = run(loaded(), { type: "askRemoveUnused" }).state;
    // Placed meanwhile (say by a library read from another window).
    const placed = { ...s, kitPads: { ...s.kitPads, 2: s.kitPads[2].map((p) => (p.id === 5 ? { ...p, topWave: "c.wav" } : p)) } };
    expect(sent(run(placed, { type: "confirmRemoveUnused" }).effects)).toEqual([{ command: "waveDelete", payload: "d.wav" }]);

    const used = run(loaded(), { type: "placeWave", pad: 3, layer: "top", fileName: "c.wav" }, { type: "placeWave", pad: 4, layer: "top", fileName: "d.wav" }, { type: "askRemoveUnused" }).state;
    expect(used.removeUnusedAsk).toBeNull();
    expect(used.notices.map((n) => n.text)).toEqual([noneUnusedText]);
  });

  test("nothing is deleted while not connected", () => {
    const s = { ...run(loaded(), { type: "askRemoveUnused" }).state, connectStatus: "Closed" as const };
    const r = run(s, { type: "confirmRemoveUnused" });
    expect(r.effects).toEqual([]);
    expect(r.state.waves).toHaveLength(4);
  });
});
