import { describe, expect, test } from "vitest";
import type { Action } from "./reducer";
import { hasUnsavedEdits, libSaveJson } from "./library";
import { undoLimit } from "./history";
import type { State } from "./model";
import { connected, libWith, msg, run, sent } from "./testkit";

const layers = (top: string, topHi: number, bottom: string, bottomLow: number, loop = false) => ({
  keyValue: 49,
  Samples: [
    { name: top, velLow: 0, velHi: topHi, loop },
    { name: bottom, velLow: bottomLow, velHi: 127, loop: !loop },
  ],
});

// Connected, two kits read from the service (kit A: a.wav over b.wav on pad 1, loops set; kit B:
// c.wav on pad 3), the wave list read.
function loaded(): State {
  return run(
    connected(),
    msg("getLib", libWith([{ name: "A", pads: [layers("a.wav", 90, "b.wav", 30, true)] }, { name: "B", pads: [layers("", 0, "", 0), layers("", 0, "", 0), layers("c.wav", 100, "", 0)] }])),
    msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: ["a.wav", "b.wav", "c.wav", "d.wav"].map((FileName) => ({ FileName, Preview: [] })) }),
  ).state;
}

// What an undo must give back exactly: every kit, name and layer, and the kit shown.
const view = (s: State) => ({ lib: libSaveJson(s), kit: s.currentKit, field: s.kitNameField });

const drag = (pad: number, layer: "top" | "bottom", ...values: number[]): Action[] => [
  ...values.map((value) => ({ type: "setOverlay", pad, layer, value }) as Action),
  { type: "editDone" },
];
const type = (...texts: string[]): Action[] => [...texts.map((text) => ({ type: "typeKitName", text }) as Action), { type: "kitNameDone" }];

// Each case lists its steps; the actions of one step are one undo.
const cases: [string, Action[][]][] = [
  [
    "layers: place, clear, a slider's drag, a typed velocity",
    [
      [{ type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" }],
      [{ type: "clearLayer", pad: 1, layer: "bottom" }],
      drag(2, "top", 120, 80, 41),
      drag(2, "top", 12),
      [{ type: "openVelocity", pad: 1, layer: "top" }, { type: "closeVelocity", pad: 1, layer: "top", text: "77" }],
    ],
  ],
  [
    "kits: add, a name typed key by key, navigate and remove",
    [
      [{ type: "addKit" }],
      type("S", "Sn", "Sna", "Snare"),
      [{ type: "prevKit" }, { type: "removeKit" }],
    ],
  ],
  [
    "whole kits: duplicate, move both ways, clear",
    [
      [{ type: "duplicateKit" }],
      [{ type: "moveKit", by: 1 }],
      [{ type: "moveKit", by: -1 }],
      [{ type: "nextKit" }, { type: "clearKit" }],
    ],
  ],
  [
    "a pad copied within its kit and across kits",
    [
      [{ type: "copyPad", pad: 1 }, { type: "pastePad", pad: 16 }],
      [{ type: "nextKit" }, { type: "pastePad", pad: 3 }],
      drag(3, "bottom", 64),
    ],
  ],
  [
    "the bottom layer's bounds and a rename after a duplicate",
    [
      [{ type: "placeWave", pad: 5, layer: "bottom", fileName: "a.wav" }],
      drag(5, "bottom", 10, 20),
      [{ type: "duplicateKit" }],
      type("Copy"),
    ],
  ],
];

describe("undo and redo", () => {
  test.each(cases)("%s: undone step by step to the start and redone to the end", (_, steps) => {
    let s = loaded();
    const views = [view(s)];
    for (const step of steps) {
      s = run(s, ...step).state;
      views.push(view(s));
    }
    expect(s.history.past).toHaveLength(steps.length);
    // Every step changed something: no two neighbouring views are the same.
    for (let i = 1; i < views.length; i++) expect(views[i].lib).not.toBe(views[i - 1].lib);

    const effects = [];
    for (let i = steps.length - 1; i >= 0; i--) {
      const r = run(s, { type: "undo" });
      s = r.state;
      effects.push(...r.effects);
      expect({ step: i, ...view(s) }).toEqual({ step: i, ...views[i], kit: expect.any(Number), field: s.kitNames[s.currentKit] });
      expect(libSaveJson(s)).toBe(views[i].lib);
    }
    // Back at the start the kit shown is the one the first edit was made on, and nothing is
    // left to undo.
    expect(view(s)).toEqual(views[0]);
    expect(run(s, { type: "undo" }).state).toBe(s);

    for (let i = 1; i <= steps.length; i++) {
      const r = run(s, { type: "redo" });
      s = r.state;
      effects.push(...r.effects);
      expect(libSaveJson(s)).toBe(views[i].lib);
    }
    expect(view(s)).toEqual(views[steps.length]);
    expect(run(s, { type: "redo" }).state).toBe(s);
    // None of it reaches the service.
    expect(sent(effects)).toEqual([]);
  });

  test("each undo shows the kit its step changed, and redo the kit it was made on", () => {
    let s = loaded();
    s = run(s, { type: "nextKit" }, { type: "placeWave", pad: 4, layer: "top", fileName: "d.wav" }, { type: "prevKit" }).state;
    const undone = run(s, { type: "undo" }).state;
    expect([undone.currentKit, undone.kitPads[2][3].topWave]).toEqual([2, null]);
    const redone = run(undone, { type: "prevKit" }, { type: "redo" }).state;
    expect([redone.currentKit, redone.kitPads[2][3].topWave]).toEqual([2, "d.wav"]);
  });

  test("a new edit after an undo drops what was undone", () => {
    const s = run(loaded(), { type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" }, { type: "placeWave", pad: 3, layer: "top", fileName: "d.wav" }, { type: "undo" }).state;
    expect(s.history.future).toHaveLength(1);
    const edited = run(s, { type: "clearLayer", pad: 1, layer: "top" }).state;
    expect(edited.history.future).toEqual([]);
    expect(run(edited, { type: "redo" }).state).toBe(edited);
  });

  test("actions that change nothing make no step", () => {
    const s = loaded();
    const none: Action[] = [
      // A drag and a name that come back to where they began.
      ...drag(1, "top", 40, 90),
      ...type("Ab", "A"),
      { type: "clearLayer", pad: 2, layer: "top" }, // already empty
      { type: "setOverlay", pad: 1, layer: "top", value: 90 }, // the value it has
      { type: "typeKitName", text: "B" }, // taken by the other kit
      { type: "moveKit", by: -1 }, // already first
      { type: "pastePad", pad: 2 }, // nothing copied
      { type: "openVelocity", pad: 1, layer: "top" },
      { type: "closeVelocity", pad: 1, layer: "top", text: "90" },
      { type: "nextKit" },
      { type: "copyPad", pad: 3 },
    ];
    expect(run(s, ...none).state.history.past).toEqual([]);
  });

  test(`at most ${undoLimit} steps are kept, the oldest going first`, () => {
    let s = loaded();
    const views = [view(s)];
    for (let i = 0; i < undoLimit + 50; i++) {
      s = run(s, { type: "setOverlay", pad: 1 + (i % 16), layer: "top", value: i % 120 }, { type: "editDone" }).state;
      views.push(view(s));
    }
    for (let i = 0; i < undoLimit + 10; i++) s = run(s, { type: "undo" }).state;
    expect(libSaveJson(s)).toBe(views[50].lib);
    for (let i = 0; i < undoLimit + 10; i++) s = run(s, { type: "redo" }).state;
    expect(libSaveJson(s)).toBe(views[undoLimit + 50].lib);
  });

  test("an undo is an unsaved edit until Save: after a save it marks the library unsaved, and undoing to it clears the mark", () => {
    let s = run(loaded(), { type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" }, { type: "save" }, msg("libSave", "")).state;
    expect(hasUnsavedEdits(s)).toBe(false);
    s = run(s, { type: "undo" }).state;
    expect(hasUnsavedEdits(s)).toBe(true);
    s = run(s, { type: "redo" }).state;
    expect(hasUnsavedEdits(s)).toBe(false);
  });

  test("an undo closes an open velocity field and the name error", () => {
    let s = run(loaded(), { type: "clearLayer", pad: 1, layer: "bottom" }, { type: "openVelocity", pad: 1, layer: "top" }, { type: "typeKitName", text: "B" }).state;
    expect(s.nameError).not.toBeNull();
    s = run(s, { type: "undo" }).state;
    expect([s.kitPads[1][0].topEditing, s.kitPads[1][0].bottomWave, s.nameError, s.kitNameField]).toEqual([false, "b.wav", null, "A"]);
  });

  test("a sample deleted or emptied is gone from every step and from the copied pad", () => {
    const edited = run(
      loaded(),
      { type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" },
      { type: "copyPad", pad: 2 },
      { type: "clearLayer", pad: 2, layer: "top" },
      { type: "undo" },
    ).state;
    expect(edited.history.future).toHaveLength(1);
    const del = run(edited, { type: "deleteWave", fileName: "d.wav" }).state;
    // Both steps only placed and cleared d.wav: with it gone they would take nothing back.
    expect(del.history).toMatchObject({ past: [], future: [] });
    // A step that changed more than the sample stays, without the sample.
    const renamed = run(loaded(), ...type("Kept"), { type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" }, { type: "deleteWave", fileName: "d.wav" }).state;
    expect(renamed.history.past).toHaveLength(1);
    expect(run(renamed, { type: "undo" }).state.kitNames[1]).toBe("A");
    const back = run(del, { type: "undo" }).state;
    expect(back.kitPads[1][1].topWave).toBeNull();
    expect(run(del, { type: "redo" }).state.kitPads[1][1].topWave).toBeNull();
    // A pasted copy holds what is left of it.
    expect(run(del, { type: "pastePad", pad: 1 }).state.kitPads[1][0]).toMatchObject({ topWave: null, bottomWave: null });

    const emptied = run(edited, { type: "openEmpty" }, { type: "confirmEmpty" }).state;
    for (const step of [...emptied.history.past, ...emptied.history.future]) expect(libSaveJson(step.lib)).not.toMatch(/"name":"[a-d]\.wav"/);
  });

  test("another window's library taken in place of this one's starts the steps afresh; the same library read again keeps them", () => {
    const s = run(loaded(), { type: "placeWave", pad: 2, layer: "top", fileName: "d.wav" }, { type: "save" }, msg("libSave", "")).state;
    expect(s.history.past).toHaveLength(1);
    // A reconnection reads the library this page saved.
    const same = run(s, msg("getLib", libSaveJson(s))).state;
    expect(same.history.past).toHaveLength(1);
    // Another window saved something else: taken at once (no edits here), the steps go, so an
    // undo cannot put this page's old library back over that change.
    const other = run(s, msg("libChanged", "sound"), msg("getLib", libWith([{ name: "Theirs" }]))).state;
    expect(other.kitNames[1]).toBe("Theirs");
    expect(other.history).toEqual({ past: [], future: [], open: null });
    // With unsaved edits the other library is only offered; the steps stay until it is taken.
    const busy = run(s, { type: "clearLayer", pad: 1, layer: "top" }, msg("getLib", libWith([{ name: "Theirs" }]))).state;
    expect(busy.otherLib).not.toBeNull();
    expect(busy.history.past).toHaveLength(2);
    expect(run(busy, { type: "keepMine" }).state.history.past).toHaveLength(2);
    expect(run(busy, { type: "reloadOther" }).state.history.past).toEqual([]);
  });
});
