// The page's side of an edited library sample (delete, import under the same name, the old bytes
// put back on a refusal, the kits stored again) and of a batch told as one notice.
import { describe, expect, test } from "vitest";
import { type Action } from "./reducer";
import { type State, emptyPads } from "./model";
import { connected, libWith, msg, run, sent, sentNames } from "./testkit";

const kitUsing = (name: string) => libWith([{ name: "Rock", pads: [{ Samples: [{ name, velHi: 90 }, { name: "", velLow: 0 }] }] }]);

// A page that has read its kits (pad 1's top layer plays k.wav) and the list.
function library(): State {
  return run(
    connected(),
    msg("getLib", kitUsing("k.wav")),
    msg("getWaveLib", { Size: 4096, MaxSize: 213_909_504, WaveSamples: [{ FileName: "k.wav", Length: 4096, LoopEnd: 3000, SampleRate: 22050 }, { FileName: "s.wav" }] }),
  ).state;
}

const replace: Action = { type: "replaceWave", fileName: "k.wav", oldData: "T0xE", newData: "TkVX" };
const imported = (data: string) => ({ command: "waveImport", payload: JSON.stringify({ fileName: "k.wav", data }) });

describe("editing a library sample", () => {
  test("opening it asks for its file; the answer is held for the dialog, the audition is not started", () => {
    let r = run(library(), { type: "editWave", fileName: "k.wav" });
    expect(sent(r.effects)).toEqual([{ command: "getWaveFile", payload: "k.wav" }]);
    r = run(r.state, msg("getWaveFile", "T0xE", { fileName: "k.wav" }));
    expect(r.state.editing).toEqual({ fileName: "k.wav", data: "T0xE" });
    expect(r.state.audition).toBeNull();
    expect(r.effects.some((e) => e.kind === "play")).toBe(false);
    // An empty answer (no such sample) closes it with a notice.
    const gone = run(library(), { type: "editWave", fileName: "k.wav" }, msg("getWaveFile", "", { fileName: "k.wav" })).state;
    expect(gone.editing).toBeNull();
    expect(gone.notices.map((n) => n.text)).toEqual(["k: the sample could not be read"]);
  });

  // Each row: the service's answers in turn, what the page sends after each, and how it ends.
  test.each<[string, string[], { command: string; payload: string }[][], string, RegExp]>([
    [
      "the edited sample replaces the old one and the kits are stored again",
      ["ok", "ok"],
      [[imported("TkVX")], [{ command: "getWaveLib", payload: "" }, { command: "libSave", payload: kitUsingSaved("k.wav") }]],
      "info",
      /^k was replaced by its edited sample$/,
    ],
    [
      "a refused delete changes nothing",
      ["wave sample k.wav not found"],
      [[{ command: "getWaveLib", payload: "" }]],
      "error",
      /^k was not changed: wave sample k\.wav not found$/,
    ],
    [
      "a refused edit puts the old bytes back under the name",
      ["ok", "wave file length limit exceeded: current=1 + new=2 > limit=3", "ok"],
      [[imported("TkVX")], [imported("T0xE")], [{ command: "getWaveLib", payload: "" }, { command: "libSave", payload: kitUsingSaved("k.wav") }]],
      "error",
      /^k was not changed: the service refused the edited sample$/,
    ],
    [
      "both refused: the sample is gone and said so",
      ["ok", "refused once", "refused twice"],
      [[imported("TkVX")], [imported("T0xE")], [{ command: "getWaveLib", payload: "" }]],
      "error",
      /^k is lost: /,
    ],
  ])("%s", (_name, answers, expected, severity, text) => {
    let r = run(library(), replace);
    expect(sent(r.effects)).toEqual([{ command: "waveDelete", payload: "k.wav" }]);
    // Until the end the page keeps the sample listed and on its pad.
    const command = ["waveDelete", "waveImport", "waveImport"];
    answers.forEach((answer, i) => {
      r = run(r.state, msg(command[i], answer));
      expect(sent(r.effects)).toEqual(expected[i]);
      if (i < answers.length - 1) {
        expect(r.state.waves).toContain("k.wav");
        expect(r.state.kitPads[1][0].topWave).toBe("k.wav");
      }
    });
    expect(r.state.replacing).toBeNull();
    expect(r.state.notices.map((n) => [n.severity, n.text])).toEqual([[severity, expect.stringMatching(text)]]);
    const lost = answers[2] === "refused twice";
    expect(r.state.waves.includes("k.wav")).toBe(!lost);
    expect(r.state.kitPads[1][0].topWave).toBe(lost ? null : "k.wav");
    // The pad keeps its velocity bound and nothing counts as an unsaved edit.
    if (!lost) expect(r.state.kitPads[1][0].topOverlay).toBe(90);
  });

  test("a list read while the sample is away does not take it off the pads", () => {
    let r = run(library(), replace, msg("waveDelete", "ok"));
    r = run(r.state, msg("getWaveLib", { Size: 0, MaxSize: 213_909_504, WaveSamples: [{ FileName: "s.wav" }] }));
    expect(r.state.kitPads[1][0].topWave).toBe("k.wav");
  });

  test("the kits are not stored again when no pad uses the sample", () => {
    const r = run(library(), { ...replace, fileName: "s.wav" }, msg("waveDelete", "ok"), msg("waveImport", "ok"));
    expect(sentNames(r.effects)).toEqual(["waveDelete", "waveImport", "getWaveLib"]);
  });

  test.each<[string, Partial<State>, Action[]]>([
    ["while imports are on their way", { pendingImports: ["x.wav"] }, []],
    ["while a delete is on its way", {}, [{ type: "deleteWave", fileName: "s.wav" }]],
    ["while a save is awaited", { saveAwaited: true }, []],
    ["while another sample is replaced", {}, [{ ...replace, fileName: "s.wav" }]],
  ])("refused %s, with a notice", (_name, patch, before) => {
    const start = run({ ...library(), ...patch }, ...before);
    const r = run(start.state, replace);
    expect(sentNames(r.effects)).toEqual([]);
    expect(r.state.replacing?.fileName ?? null).toBe(start.state.replacing?.fileName ?? null);
    expect(r.state.notices.at(-1)?.text).toMatch(/^k was not changed: /);
  });

  test("imports and deletes wait for a replace", () => {
    const r = run(library(), replace, { type: "importFiles", files: [{ fileName: "n.wav", base64: "AA==" }] }, { type: "deleteWave", fileName: "s.wav" });
    expect(sentNames(r.effects)).toEqual(["waveDelete"]);
    expect(r.state.waves).toEqual(["k.wav", "s.wav"]);
    expect(r.state.notices.map((n) => n.text)).toEqual(["Wait until k is replaced, then import again", "Wait until k is replaced, then delete again"]);
  });

  // The connection closes after the delete was sent; after the reconnection the service's kits
  // have the sample's layers cleared (it removed them with the delete) and the list says whether
  // the sample is still there.
  const clearedKits = libWith([{ name: "Rock", pads: [{ Samples: [{ name: "", velHi: 0 }, { name: "", velLow: 0 }] }] }]);
  test.each<[string, string[], string[], string]>([
    ["the sample is gone: the old bytes go back", ["s.wav"], ["waveImport"], "k was not changed: the service refused the edited sample"],
    ["the sample is listed: the service kept one whole", ["s.wav", "k.wav"], ["libSave"], "The connection closed while k was being replaced; the list shows the one the service kept"],
  ])("a connection closed midway, %s, and the pads keep it", (_name, listed, sends, text) => {
    const list = (names: string[]) => msg("getWaveLib", { Size: 0, MaxSize: 213_909_504, WaveSamples: names.map((FileName) => ({ FileName })) });
    let r = run(library(), replace, { type: "closed" }, { type: "opened" }, msg("getLib", clearedKits), list(listed));
    expect(sentNames(r.effects).slice(-1)).toEqual(sends);
    const saves = sent(r.effects).filter((c) => c.command === "libSave");
    if (sends[0] === "waveImport") {
      expect(sent(r.effects).at(-1)).toEqual(imported("T0xE"));
      r = run(r.state, msg("waveImport", "ok"));
      expect(sentNames(r.effects)).toEqual(["getWaveLib", "libSave"]);
      saves.push(...sent(r.effects).filter((c) => c.command === "libSave"));
      r = run(r.state, list(["s.wav", "k.wav"]));
    }
    // The kits as they were before the delete are stored again, once.
    expect(saves.map((c) => c.payload)).toEqual([kitUsingSaved("k.wav")]);
    expect(r.state.replacing).toBeNull();
    expect(r.state.notices.at(-1)?.text).toBe(text);
    expect(r.state.kitPads[1][0]).toMatchObject({ topWave: "k.wav", topOverlay: 90 });
    expect(r.state.waves).toContain("k.wav");
  });
});

// What libSave sends for the kits read in library(): the same library again.
function kitUsingSaved(name: string): string {
  const pads = emptyPads();
  pads[0] = { ...pads[0], topWave: name, topOverlay: 90 };
  const s = run(connected(), msg("getLib", kitUsing(name))).state;
  expect(s.kitPads[1][0]).toEqual(pads[0]);
  return sent(run(s, { type: "save" }).effects)[0].payload;
}

describe("a batch told as one notice", () => {
  const files = (...names: string[]) => names.map((fileName) => ({ fileName, base64: "AA==" }));
  const batch = (over: Partial<{ converted: number; refused: string[]; skipped: number }> = {}) => ({
    label: 'Folder "Drums"',
    converted: 0,
    refused: [],
    skipped: 0,
    ...over,
  });

  test.each<[string, Action, string[], string, string, string[]]>([
    ["all imported", { type: "importFiles", files: files("a.wav", "b.wav"), batch: batch({ converted: 1 }) }, ["ok", "ok"], "info", 'Folder "Drums": 2 imported, 1 converted', []],
    [
      "some refused by the service and by the page, other files skipped",
      { type: "importFiles", files: files("a.wav", "b.wav", "c.wav"), batch: batch({ refused: ["x.flac: the browser cannot decode this file"], skipped: 2 }) },
      ["ok", "invalid number of channels: 2", "Wave file 'c.wav' already exists in library"],
      "warning",
      'Folder "Drums": 1 imported, 3 refused, 2 other files skipped',
      ["x.flac: the browser cannot decode this file", "b.wav: invalid number of channels: 2", "c.wav: Wave file 'c.wav' already exists in library"],
    ],
    ["nothing audio in it", { type: "importFiles", files: [], batch: batch({ skipped: 1 }) }, [], "error", 'Folder "Drums": no audio files found (1 other file skipped)', []],
  ])("%s", (_name, action, answers, severity, text, lines) => {
    let r = run(library(), action);
    expect(r.state.notices).toEqual(answers.length === 0 ? [expect.objectContaining({ text })] : []);
    for (const a of answers) {
      expect(r.state.notices).toEqual([]);
      r = run(r.state, msg("waveImport", a));
    }
    expect(r.state.notices).toHaveLength(1);
    expect(r.state.notices[0]).toMatchObject({ severity, text });
    expect(r.state.notices[0].lines ?? []).toEqual(lines);
    expect(r.state.importBatches).toEqual([]);
  });

  test("a batch's answers are told apart from single imports sent before it", () => {
    let r = run(library(), { type: "importFiles", files: files("one.wav") }, { type: "importFiles", files: files("a.wav"), batch: batch() });
    r = run(r.state, msg("waveImport", "invalid audio format: 3"));
    expect(r.state.notices.map((n) => n.text)).toEqual(["one.wav: invalid audio format: 3"]);
    r = run(r.state, msg("waveImport", "ok"));
    expect(r.state.notices.map((n) => n.text)).toEqual(["one.wav: invalid audio format: 3", 'Folder "Drums": 1 imported']);
  });

  test("a connection lost midway still gives the notice, with what was not answered", () => {
    let r = run(library(), { type: "importFiles", files: files("a.wav", "b.wav"), batch: batch() }, msg("waveImport", "ok"));
    r = run(r.state, { type: "closed" });
    expect(r.state.notices.map((n) => [n.severity, n.text])).toEqual([["warning", 'Folder "Drums": 1 imported, 1 not answered']]);
  });
});
