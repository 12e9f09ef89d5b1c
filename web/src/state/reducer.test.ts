import { describe, expect, test } from "vitest";
import { type Action, busyText, command, saveTimeoutText, writeStartTimeoutText } from "./reducer";
import { type State, emptyPads, initialState } from "./model";
import { connected, libWith, msg, run, sent, sentNames } from "./testkit";

describe("connection", () => {
  test("on open: Connected, the 1-second poll, and the four requests in their order", () => {
    const { state, effects } = run(initialState(), { type: "opened" });
    expect(state.connectStatus).toBe("Connected");
    expect(effects).toContainEqual({ kind: "timer", name: "poll", ms: 1000, repeat: true });
    expect(sent(effects)).toEqual([
      { command: "getDevStatus", payload: "" },
      { command: "getFwVersion", payload: "" },
      { command: "getLib", payload: "" },
      { command: "getWaveLib", payload: "" },
    ]);
  });

  test("each poll tick asks for the status", () => {
    expect(sentNames(run(connected(), { type: "timer", name: "poll" }).effects)).toEqual(["getDevStatus"]);
  });

  test.each<[string, Action, State["connectStatus"], boolean]>([
    ["error", { type: "errored" }, "Error", false],
    ["close", { type: "closed" }, "Closed", true],
  ])("on %s the poll stops", (_, action, status, reconnects) => {
    const { state, effects } = run(connected(), action);
    expect(state.connectStatus).toBe(status);
    expect(effects).toContainEqual({ kind: "cancel", name: "poll" });
    expect(effects.some((e) => e.kind === "timer" && e.name === "reconnect")).toBe(reconnects);
  });

  test("a reconnection attempt counts, opens a socket, and none is made after the 50th", () => {
    const closed = run(connected(), { type: "closed" }).state;
    const attempt = run(closed, { type: "timer", name: "reconnect" });
    expect(attempt.state).toMatchObject({ connectStatus: "Connect", reconnects: 1 });
    expect(attempt.effects).toContainEqual({ kind: "connect" });

    const spent = run({ ...closed, reconnects: 50 }, { type: "timer", name: "reconnect" });
    expect(spent.state).toMatchObject({ connectStatus: "Closed", reconnects: 50 });
    expect(spent.effects).toEqual([]);
  });

  test("commands are dropped while the socket is opening or closed", () => {
    for (const status of ["Connect", "Closed", "Error"] as const) {
      const s = { ...initialState(), connectStatus: status };
      expect(sent(run(s, { type: "timer", name: "poll" }, { type: "save" }).effects)).toEqual([]);
    }
  });
});

describe("messages", () => {
  test.each([
    ["not JSON", "{nope"],
    ["no command", JSON.stringify({ error: "Unknown command" })],
    ["an unknown command", JSON.stringify({ command: "updateProgress", payload: "40" })],
    ["a payload that is no text", JSON.stringify({ command: "getLib", payload: { kits: [] } })],
    ["a library that is not one", JSON.stringify({ command: "getLib", payload: '{"kits":"many"}' })],
    ["a pad list of the wrong type", JSON.stringify({ command: "getLib", payload: '{"kits":[{"name":"A","pads":3}]}' })],
    ["a wave list of the wrong type", JSON.stringify({ command: "getWaveLib", payload: '{"WaveSamples":{}}' })],
    ["a status without a mode", JSON.stringify({ command: "getDevStatus", payload: '{"model":"TARV"}' })],
    ["a version that is text", JSON.stringify({ command: "getFwVersion", payload: '{"fwVer":"1.0"}' })],
  ])("%s changes nothing and sends nothing", (_, data) => {
    const before = connected({ waves: ["a.wav"], deviceMode: "download" });
    const { state, effects } = run(before, { type: "message", data });
    expect(state).toEqual(before);
    expect(effects).toEqual([]);
  });

  test("a status answer sets the mode and keeps stat and model", () => {
    const { state } = run(connected(), msg("getDevStatus", { model: "TARV", stat: "connected", mode: "download", updateProcess: 0, error: "" }));
    expect(state).toMatchObject({ deviceMode: "download", deviceStat: "connected", deviceModel: "TARV" });
  });

  test.each([
    ["download", "download"],
    ["normal", "normal"],
    ["unknown", "unknown"],
    ["", "unknown"],
    ["sleeping", "unknown"],
  ])("a status answer with mode %j leaves the device mode %s", (mode, shown) => {
    expect(run(connected({ deviceMode: "download" }), msg("getDevStatus", { mode })).state.deviceMode).toBe(shown);
  });

  test.each([
    ["normal", "download", ["getFwVersion"]],
    ["unknown", "download", ["getFwVersion"]],
    ["download", "download", []],
    ["download", "normal", []],
    ["unknown", "normal", []],
  ])("a status answer turning the mode from %s to %s asks for the versions: %j", (from, to, asked) => {
    const { effects } = run(connected({ deviceMode: from as "normal" | "download" | "unknown" }), msg("getDevStatus", { mode: to }));
    expect(sentNames(effects)).toEqual(asked);
  });

  test.each([
    ["download", 0],
    ["normal", 0],
    ["unknown", 4],
  ])("a status answer with mode %s leaves the cooldown at %i", (mode, left) => {
    const { state } = run(connected({ cooldown: 4 }), msg("getDevStatus", { mode }));
    expect(state.cooldown).toBe(left);
  });

  test("the cooldown counts down once a second and ends after six ticks", () => {
    let { state, effects } = run(connected(), { type: "flipMode", on: true });
    expect(sent(effects)).toEqual([{ command: "setDeviceMode", payload: "download" }]);
    expect(effects).toContainEqual({ kind: "timer", name: "cooldown", ms: 1000, repeat: true });
    const seen: number[] = [];
    for (let i = 0; i < 6; i++) {
      ({ state, effects } = run(state, { type: "timer", name: "cooldown" }));
      seen.push(state.cooldown);
    }
    expect(seen).toEqual([5, 4, 3, 2, 1, 0]);
    expect(effects).toContainEqual({ kind: "cancel", name: "cooldown" });
  });

  test("a flip during the cooldown is ignored; the switch shows the reported mode", () => {
    const first = run(connected({ deviceMode: "normal" }), { type: "flipMode", on: true });
    const second = run(first.state, { type: "flipMode", on: false });
    expect(sent(second.effects)).toEqual([]);
    expect(second.state.deviceMode).toBe("normal");
  });

  test("versions are stored as sent", () => {
    const v = { serialNum: "SN1", fwVer: 65801, slibVer: 2, mlibVer: 3, exSlibVer: 4, exSdataVer: 5, remoteFwVer: 65802, remoteSlibVer: 2, remoteMlibVer: 3, remoteExSlibVer: 4, remoteExSdataVer: 5 };
    expect(run(connected(), msg("getFwVersion", v)).state.versions).toEqual(v);
  });

  test("a wave library answer replaces names, previews and storage", () => {
    const preview = Array.from({ length: 100 }, (_, i) => i);
    const payload = { Size: 1_048_577, CRC: 0, MaxSize: 213_909_504, WaveSamples: [{ FileName: "a.wav", Preview: preview }, { FileName: "b.wav", Preview: null }] };
    const { state } = run(connected({ waves: ["old.wav"] }), msg("getWaveLib", payload));
    expect(state.waves).toEqual(["a.wav", "b.wav"]);
    expect(state.previews).toEqual({ "a.wav": preview });
    expect([state.storageUsed, state.storageTotal]).toEqual([1_048_577, 213_909_504]);
  });

  test("the service's word on a wave library that takes no changes is shown once per connection", () => {
    const text = "the sample data file ./waveLibData holds 0 bytes but the index needs 8192: put the file back, or empty the library";
    const notice = msg("waveLibNotice", text);
    const list = msg("getWaveLib", { Size: 8192, CRC: 0, MaxSize: 213909504, WaveSamples: [{ FileName: "a.wav", Preview: null }] });
    const first = run(connected(), list, notice, list, notice, notice).state;
    expect(first.notices.map((n) => [n.text, n.severity, n.count])).toEqual([[text, "error", 1]]);
    // A new connection says it again, once (shown notices of one text merge into a count).
    const again = run(first, { type: "closed" }, { type: "opened" }, list, notice, list, notice).state;
    expect(again.notices.map((n) => [n.text, n.count])).toEqual([[text, 2]]);
  });

  test("a wave library answer with a null sample list changes nothing", () => {
    const before = connected({ waves: ["a.wav"], previews: { "a.wav": [1] }, storageUsed: 3, storageTotal: 204 });
    const { state } = run(before, msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 213909504, WaveSamples: null }));
    expect(state).toEqual(before);
  });

  test("a library answer replaces the kits, clears edit flags and keeps a current kit that exists", () => {
    const pad = { keyValue: 49, Samples: [{ name: "k.wav", velLow: 0, velHi: 90, loop: true }, { name: "", velLow: 0, velHi: 127, loop: false }] };
    const before = connected({ currentKit: 3, totalKits: 3, kitNames: { 1: "A", 2: "B", 3: "C" }, kitPads: { 1: emptyPads(), 2: emptyPads(), 3: emptyPads() } });
    before.kitPads[1][0] = { ...before.kitPads[1][0], topEditing: true };
    const { state } = run(before, msg("getLib", libWith([{ name: "Rock", pads: [pad] }, { name: "Jazz" }])));
    expect(state).toMatchObject({ totalKits: 2, currentKit: 2, kitNames: { 1: "Rock", 2: "Jazz" }, kitNameField: "Jazz" });
    expect(state.kitPads[1][0]).toMatchObject({ topWave: "k.wav", topOverlay: 90, topLoopEnabled: true, bottomWave: null, topEditing: false });
    expect(state.kitPads[2]).toHaveLength(16);
  });

  test("a library without kits reads as one kit", () => {
    const { state } = run(connected({ currentKit: 2, totalKits: 2 }), msg("getLib", { name: "", version: "", kits: null }));
    expect(state).toMatchObject({ totalKits: 1, currentKit: 1, kitNames: { 1: "Kit 1" } });
  });

  test.each([
    ["waveDelete", "ok", ["getLib", "getWaveLib"], []],
    ["waveDelete", "wave sample k.wav not found", ["getLib", "getWaveLib"], ["wave sample k.wav not found"]],
    ["waveEmpty", "ok", ["getLib"], []],
    ["waveEmpty", "remove waveLibData: Input/output error", ["getLib", "getWaveLib"], ["remove waveLibData: Input/output error"]],
  ])("a %s answer %j asks for %j and shows %j", (name, payload, asked, shown) => {
    const r = run(connected(), msg(name, payload));
    expect(sentNames(r.effects)).toEqual(asked);
    expect(r.state.notices.map((n) => n.text)).toEqual(shown);
  });
});

describe("imports", () => {
  const files = [
    { fileName: "a.wav", base64: "QQ==" },
    { fileName: "b.wav", base64: "Qg==" },
    { fileName: "a.wav", base64: "Qw==" },
  ];

  test("each file goes in its own command and is listed at once", () => {
    const { state, effects } = run(connected({ waves: ["x.wav"] }), { type: "importFiles", files });
    expect(sent(effects)).toEqual(files.map((f) => ({ command: "waveImport", payload: JSON.stringify({ fileName: f.fileName, data: f.base64 }) })));
    expect(state.waves).toEqual(["x.wav", "a.wav", "b.wav", "a.wav"]);
  });

  test("answers match the files in order; a refused one is taken off with a notice; the last asks for the list once", () => {
    let r = run(connected({ waves: ["a.wav"] }), { type: "importFiles", files: files.slice(0, 2) });
    r = run(r.state, msg("waveImport", "Wave file 'a.wav' already exists in library"));
    expect(r.state.waves).toEqual(["a.wav", "b.wav"]);
    expect(r.state.notices.map((n) => n.text)).toEqual(["a.wav: Wave file 'a.wav' already exists in library"]);
    expect(sentNames(r.effects)).toEqual([]);
    r = run(r.state, msg("waveImport", "ok"));
    expect(r.state.waves).toEqual(["a.wav", "b.wav"]);
    expect(sentNames(r.effects)).toEqual(["getWaveLib"]);
    expect(r.state.pendingImports).toEqual([]);
  });

  test("the refused file of a batch is the one in its place, not another", () => {
    let r = run(connected(), { type: "importFiles", files: files.slice(0, 2) });
    r = run(r.state, msg("waveImport", "ok"), msg("waveImport", "Data chunk is not found"));
    expect(r.state.waves).toEqual(["a.wav"]);
    expect(r.state.notices.at(-1)?.text).toBe("b.wav: Data chunk is not found");
  });

  test.each([
    ["invalid data size: 21000000", "big.wav is too large: a sample holds at most 19 MB of audio", "invalid data size: 21000000"],
    [
      "wave file length limit exceeded: current=18454528 + new=8808448 > limit=20000000",
      "The library is full: 17.6 of 19.1 MB used; big.wav needs 8.4 MB",
      "wave file length limit exceeded: current=18454528 + new=8808448 > limit=20000000",
    ],
    // An empty data chunk is no size limit: the service's words stay.
    ["invalid data size: 0", "big.wav: invalid data size: 0", undefined],
    ["invalid number of channels: 2", "big.wav: invalid number of channels: 2", undefined],
  ])("a refusal %j reads %j, with the service's text beside it", (why, text, detail) => {
    let r = run(connected(), { type: "importFiles", files: [{ fileName: "big.wav", base64: "QQ==" }] });
    r = run(r.state, msg("waveImport", why));
    expect(r.state.notices.map((n) => [n.text, n.detail])).toEqual([[text, detail]]);
  });

  test("a burst of refusals is one notice with a count; other notices stay their own, at most three", () => {
    const names = ["a.wav", "b.wav", "c.wav", "d.wav"];
    let r = run(connected(), { type: "notify", text: "first" }, { type: "importFiles", files: names.map((fileName) => ({ fileName, base64: "QQ==" })) });
    for (const _ of names) r = run(r.state, msg("waveImport", "invalid number of channels: 2"));
    expect(r.state.notices.map((n) => [n.text, n.count])).toEqual([
      ["first", 1],
      ["d.wav: invalid number of channels: 2", 4],
    ]);
    // The same text twice is one notice too; a fourth kind pushes the oldest out.
    r = run(r.state, { type: "notify", text: "busy" }, { type: "notify", text: "busy" }, { type: "notify", text: "last" });
    expect(r.state.notices.map((n) => [n.text, n.count])).toEqual([
      ["d.wav: invalid number of channels: 2", 4],
      ["busy", 2],
      ["last", 1],
    ]);
    expect(new Set(r.state.notices.map((n) => n.id)).size).toBe(3);
  });

  test("answers that nobody awaits, as after a reconnection, are ignored", () => {
    let r = run(connected(), { type: "importFiles", files: files.slice(0, 1) }, { type: "closed" }, { type: "opened" });
    r = run(r.state, msg("waveImport", "invalid number of channels: 2"));
    expect(r.state.notices).toEqual([]);
    expect(sentNames(r.effects)).toEqual([]);
  });

  test("nothing is imported while not connected", () => {
    const { state, effects } = run(initialState(), { type: "importFiles", files });
    expect(state.waves).toEqual([]);
    expect(effects).toEqual([]);
  });
});

describe("long writes", () => {
  const inDownload = () => connected({ deviceMode: "download" });

  test("sync: save first, its answer starts the sync, progress moves, done offers normal mode", () => {
    let r = run(inDownload(), { type: "sync" });
    expect(r.state).toMatchObject({ syncRequested: true, progressShown: true });
    expect(sentNames(r.effects)).toEqual(["libSave"]);
    expect(sentNames(run(r.state, { type: "sync" }).effects)).toEqual([]);
    r = run(r.state, msg("libSave", "ok"));
    expect(r.state.syncRequested).toBe(false);
    expect(sentNames(r.effects)).toEqual(["userLibSync"]);
    expect(r.effects).toContainEqual({ kind: "cancel", name: "saveTimeout" });
    r = run(r.state, msg("userLibSync", "42"));
    expect(r.state).toMatchObject({ progressShown: true, progress: "42" });
    r = run(r.state, msg("userLibSync", "done"));
    expect(r.state).toMatchObject({ progressShown: false, progress: "100", modeSwitchOpen: true });
    expect(sentNames(r.effects)).toEqual(["getFwVersion"]);
    r = run(r.state, { type: "switchToNormal" });
    expect(sent(r.effects)).toEqual([{ command: "setDeviceMode", payload: "normal" }]);
    expect(r.state.modeSwitchOpen).toBe(false);
  });

  test("sync: the plan heard before the writes and the time left while they run; the next sync starts without them", () => {
    const plan = { image: true, blocks: 4, totalBlocks: 153, bytes: 1_380_000, seconds: 6 };
    let r = run(inDownload(), { type: "sync" }, msg("libSave", ""), msg("userLibSync", "start"), msg("userLibSyncPlan", plan));
    expect(r.state).toMatchObject({ syncPlan: { image: true, blocks: 4, totalBlocks: 153, seconds: 6 }, syncSecondsLeft: 6 });
    r = run(r.state, msg("userLibSync", "40"), msg("userLibSyncLeft", "3"));
    expect(r.state).toMatchObject({ progress: "40", syncSecondsLeft: 3 });
    // Not a whole number of seconds: kept as it was.
    for (const bad of ["-1", "soon", "2.5", ""]) expect(run(r.state, msg("userLibSyncLeft", bad)).state).toBe(r.state);
    r = run(r.state, msg("userLibSync", "done"));
    expect(r.state).toMatchObject({ syncPlan: null, syncSecondsLeft: null, modeSwitchOpen: true });
    // A plan or time that comes when no sync shows is stale.
    expect(run(r.state, msg("userLibSyncPlan", plan)).state.syncPlan).toBeNull();
    expect(run(r.state, msg("userLibSyncLeft", "2")).state.syncSecondsLeft).toBeNull();

    const again = run({ ...r.state, modeSwitchOpen: false }, { type: "sync" });
    expect(again.state).toMatchObject({ progressShown: true, syncPlan: null, syncSecondsLeft: null });
  });

  test.each([
    ["no image", { blocks: 1, totalBlocks: 2, seconds: 1 }],
    ["image as text", { image: "yes", blocks: 1, totalBlocks: 2, seconds: 1 }],
    ["negative blocks", { image: true, blocks: -1, totalBlocks: 2, seconds: 1 }],
    ["no seconds", { image: true, blocks: 1, totalBlocks: 2 }],
  ])("a plan with %s is ignored", (_name, plan) => {
    const showing = run(inDownload(), { type: "sync" }, msg("libSave", ""), msg("userLibSync", "start")).state;
    expect(run(showing, msg("userLibSyncPlan", plan)).state).toBe(showing);
    expect(run(showing, msg("userLibSyncPlan", "not json")).state).toBe(showing);
  });

  test.each(["failed: block 3 verify failed", "busy"])("sync answered %j drops its plan", (last) => {
    const planned = run(inDownload(), { type: "sync" }, msg("libSave", ""), msg("userLibSync", "start"),
      msg("userLibSyncPlan", { image: false, blocks: 0, totalBlocks: 3, bytes: 0, seconds: 0 })).state;
    expect(planned.syncPlan).not.toBeNull();
    expect(run(planned, msg("userLibSync", last)).state).toMatchObject({ syncPlan: null, syncSecondsLeft: null });
  });

  test("a progress value heard again leaves the state object as it was, so nothing is drawn", () => {
    const showing = run(inDownload(), { type: "sync" }, msg("libSave", ""), msg("userLibSync", "37")).state;
    expect(run(showing, msg("userLibSync", "37")).state).toBe(showing);
    expect(run(showing, msg("updateProgress", "37")).state).toBe(showing);
    const moved = run(showing, msg("userLibSync", "38")).state;
    expect(moved).not.toBe(showing);
    expect(moved.progress).toBe("38");
  });

  test("sync does nothing outside download mode", () => {
    for (const mode of ["normal", "unknown"] as const) {
      const r = run(connected({ deviceMode: mode }), { type: "sync" });
      expect(r.effects).toEqual([]);
      expect(r.state.progressShown).toBe(false);
    }
  });

  test("a save without an answer within 10 s closes the progress dialog with a notice", () => {
    let r = run(inDownload(), { type: "sync" });
    expect(r.effects).toContainEqual({ kind: "timer", name: "saveTimeout", ms: 10_000, repeat: false });
    r = run(r.state, { type: "timer", name: "saveTimeout" });
    expect(r.state).toMatchObject({ progressShown: false, syncRequested: false });
    expect(r.state.notices.map((n) => n.text)).toEqual([saveTimeoutText]);
    // A late answer then starts nothing.
    expect(sentNames(run(r.state, msg("libSave", "ok")).effects)).toEqual([]);
  });

  test("a sync or firmware update the service never answers closes its dialog after 10 s", () => {
    let r = run(inDownload(), { type: "sync" }, msg("libSave", ""));
    expect(r.effects).toContainEqual({ kind: "timer", name: "writeStartTimeout", ms: 10_000, repeat: false });
    r = run(r.state, { type: "timer", name: "writeStartTimeout" });
    expect(r.state.progressShown).toBe(false);
    expect(r.state.notices.map((n) => n.text)).toEqual([writeStartTimeoutText.userLibSync]);

    r = run({ ...inDownload(), confirm: "updateFirmware" }, { type: "confirmFirmware" });
    expect(sentNames(run(r.state, { type: "confirmFirmware" }).effects)).toEqual([]);
    r = run(r.state, { type: "timer", name: "writeStartTimeout" });
    expect(r.state.confirm).toBeNull();
    expect(r.state.notices.map((n) => n.text)).toEqual([writeStartTimeoutText.updateAllFw]);
  });

  test("a first answer stops that watch; a later silence is no fault", () => {
    let r = run(inDownload(), { type: "sync" }, msg("libSave", ""), msg("userLibSync", "start"));
    expect(r.effects).toContainEqual({ kind: "cancel", name: "writeStartTimeout" });
    r = run(r.state, { type: "timer", name: "writeStartTimeout" });
    expect(r.state).toMatchObject({ progressShown: true, notices: [] });
  });

  test.each(["userLibSync", "updateAllFw"])("%s: failed closes the progress into an error dialog and rereads the versions, busy into a notice", (name) => {
    const showing = { ...inDownload(), progressShown: true, progress: "30" };
    const failed = run(showing, msg(name, "failed: write block 3: timeout"));
    expect(failed.state).toMatchObject({ progressShown: false, errorDialog: "write block 3: timeout", modeSwitchOpen: false });
    expect(sentNames(failed.effects)).toEqual(["getFwVersion"]);
    const busy = run(showing, msg(name, "busy"));
    expect(busy.state.progressShown).toBe(false);
    expect(busy.state.notices.map((n) => n.text)).toEqual([busyText]);
  });

  test.each([
    ["start", 0],
    ["57", 57],
    ["140", 100],
    ["-3", 0],
    ["exsdata", 0],
  ])("updateAllFw %s closes the confirmation and shows %i %%", async (payload, percent) => {
    const { progressPercent } = await import("./model");
    const r = run({ ...inDownload(), confirm: "updateFirmware" }, msg("updateAllFw", payload));
    expect(r.state.confirm).toBeNull();
    expect(r.state.progressShown).toBe(true);
    expect(progressPercent(r.state.progress)).toBe(percent);
  });

  test("updateAllFw done hides the progress and reloads the versions", () => {
    const r = run({ ...inDownload(), progressShown: true }, msg("updateAllFw", "done"));
    expect(r.state).toMatchObject({ progressShown: false, progress: "100" });
    expect(sentNames(r.effects)).toEqual(["getFwVersion"]);
  });

  test("the firmware dialog opens only when a published version is newer; Confirm sends updateAllFw", () => {
    const older = { ...inDownload().versions, slibVer: 5, remoteSlibVer: 6 };
    expect(run({ ...inDownload() }, { type: "firmwareUpdate" }).state.confirm).toBeNull();
    const r = run({ ...inDownload(), versions: older }, { type: "firmwareUpdate" }, { type: "confirmFirmware" });
    expect(r.state.confirm).toBe("updateFirmware");
    expect(sentNames(r.effects)).toEqual(["updateAllFw"]);
  });

  test("wipe: OK sends it and asks for versions 5 s later; done asks again 3 s later", () => {
    let r = run({ ...inDownload(), wipeOpen: true }, { type: "wipeOk" });
    expect(sentNames(r.effects)).toEqual(["wipeFwVersions"]);
    expect(r.effects).toContainEqual({ kind: "timer", name: "versionsAfterWipe", ms: 5000, repeat: false });
    expect(sentNames(run(r.state, { type: "timer", name: "versionsAfterWipe" }).effects)).toEqual(["getFwVersion"]);
    r = run(r.state, msg("wipeFwVersions", "done"));
    expect(r.effects).toContainEqual({ kind: "timer", name: "versionsAfterWipeDone", ms: 3000, repeat: false });
  });
});

describe("the wipe gesture", () => {
  const upToDate = () => connected({ deviceMode: "download" });
  const clicks = (times: number[]) => run(upToDate(), ...times.map((now) => ({ type: "upToDateClick", now }) as Action)).state;

  test.each([
    ["nine clicks within 5 s", [0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000], false],
    ["the tenth within 5 s", [0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4999], true],
    ["the tenth 5,001 ms after the first", [0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 5001], false],
    ["ten after a count that timed out", [0, 6000, 6100, 6200, 6300, 6400, 6500, 6600, 6700, 6800, 6900], true],
  ])("%s", (_, times, open) => {
    expect(clicks(times as number[]).wipeOpen).toBe(open);
  });

  test("the tenth click resets the count", () => {
    expect(clicks([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]).wipeClicks).toBe(0);
  });
});

describe("kits and pads", () => {
  const threeKits = (): State =>
    connected({ totalKits: 3, currentKit: 1, kitNames: { 1: "One", 2: "Two", 3: "" }, kitPads: { 1: emptyPads(), 2: emptyPads(), 3: emptyPads() }, kitNameField: "One" });

  test("arrows wrap around", () => {
    expect(run(threeKits(), { type: "prevKit" }).state).toMatchObject({ currentKit: 3, kitNameField: "" });
    expect(run({ ...threeKits(), currentKit: 3 }, { type: "nextKit" }).state).toMatchObject({ currentKit: 1, kitNameField: "One" });
  });

  test("+ Kit with Kit 3 already present names the new kit Kit 3 1 and shows it", () => {
    const s = connected({ totalKits: 2, kitNames: { 1: "Kit 3", 2: "Two" }, kitPads: { 1: emptyPads(), 2: emptyPads() } });
    const { state } = run(s, { type: "addKit" });
    expect(state).toMatchObject({ totalKits: 3, currentKit: 3, kitNameField: "Kit 3 1" });
    expect(state.kitNames[3]).toBe("Kit 3 1");
    expect(state.kitPads[3]).toEqual(emptyPads());
  });

  test("+ Kit does nothing at 50 kits, - Kit nothing at one", () => {
    const fifty = connected({ totalKits: 50 });
    expect(run(fifty, { type: "addKit" }).state).toBe(fifty);
    const one = connected();
    expect(run(one, { type: "removeKit" }).state).toBe(one);
  });

  test("- Kit on kit 1 of three renumbers and shows the old kit 2 as kit 1", () => {
    const { state } = run(threeKits(), { type: "removeKit" });
    expect(state).toMatchObject({ totalKits: 2, currentKit: 1, kitNameField: "Two", kitNames: { 1: "Two", 2: "Kit 2" } });
  });

  test("- Kit on a later kit makes the previous one current", () => {
    expect(run({ ...threeKits(), currentKit: 3 }, { type: "removeKit" }).state).toMatchObject({ currentKit: 2, totalKits: 2 });
  });

  test.each([
    ["My-Kit!", "My Kit", null],
    ["A2345678901234", "One", "Max Length 13 characters!"],
    ["!!!", "One", 'The file name cannot contain spaces and any of the following characters: /:*?"<>'],
    ["two", "One", "The kit name is existed, please rename it."],
    ["One", "One", null],
  ])("typing %s leaves the kit named %s", (typed, name, error) => {
    const r = run(threeKits(), { type: "typeKitName", text: typed });
    expect(r.state.kitNames[1]).toBe(name);
    expect(r.state.nameError).toBe(error);
    if (error) expect(r.effects).toContainEqual({ kind: "timer", name: "nameError", ms: 2000, repeat: false });
    const done = run(r.state, { type: "kitNameDone" }, { type: "timer", name: "nameError" });
    expect(done.state.kitNameField).toBe(name);
    expect(done.state.nameError).toBeNull();
  });

  test("placing a wave resets its bound, clearing empties the layer, loop flags stay", () => {
    const s = connected({ waves: ["k.wav"] });
    s.kitPads[1][4] = { ...s.kitPads[1][4], topOverlay: 20, bottomOverlay: 90, topLoopEnabled: true };
    let r = run(s, { type: "placeWave", pad: 5, layer: "top", fileName: "k.wav" }, { type: "placeWave", pad: 5, layer: "bottom", fileName: "k.wav" });
    expect(r.state.kitPads[1][4]).toMatchObject({ topWave: "k.wav", topOverlay: 127, bottomWave: "k.wav", bottomOverlay: 0, topLoopEnabled: true });
    r = run(r.state, { type: "setOverlay", pad: 5, layer: "bottom", value: 60 }, { type: "clearLayer", pad: 5, layer: "bottom" });
    expect(r.state.kitPads[1][4]).toMatchObject({ bottomWave: null, bottomOverlay: 0, topWave: "k.wav" });
    expect(run(s, { type: "placeWave", pad: 5, layer: "top", fileName: "other.wav" }).state).toBe(s);
  });

  test.each([
    ["90", 90],
    ["300", 127],
    ["-4", 0],
    ["abc", 0],
  ])("a typed velocity %s becomes %i", (text, value) => {
    const r = run(connected(), { type: "openVelocity", pad: 2, layer: "top" }, { type: "closeVelocity", pad: 2, layer: "top", text });
    expect(r.state.kitPads[1][1]).toMatchObject({ topOverlay: value, topEditing: false });
  });

  test("opening one velocity field closes the other of that pad; Escape keeps the value", () => {
    let r = run(connected(), { type: "openVelocity", pad: 2, layer: "top" }, { type: "openVelocity", pad: 2, layer: "bottom" });
    expect(r.state.kitPads[1][1]).toMatchObject({ topEditing: false, bottomEditing: true });
    r = run(r.state, { type: "closeVelocity", pad: 2, layer: "bottom", text: null });
    expect(r.state.kitPads[1][1]).toMatchObject({ bottomEditing: false, bottomOverlay: 0 });
  });

  test("deleting a wave sends its name and takes it off the list and every pad of every kit", () => {
    const s = connected({ waves: ["k.wav", "s.wav"], totalKits: 2, kitNames: { 1: "A", 2: "B" }, kitPads: { 1: emptyPads(), 2: emptyPads() } });
    s.kitPads[1][0] = { ...s.kitPads[1][0], topWave: "k.wav", bottomWave: "s.wav" };
    s.kitPads[2][15] = { ...s.kitPads[2][15], bottomWave: "k.wav" };
    const { state, effects } = run(s, { type: "deleteWave", fileName: "k.wav" });
    expect(sent(effects)).toEqual([{ command: "waveDelete", payload: "k.wav" }]);
    expect(state.waves).toEqual(["s.wav"]);
    expect([state.kitPads[1][0].topWave, state.kitPads[1][0].bottomWave, state.kitPads[2][15].bottomWave]).toEqual([null, "s.wav", null]);
    expect(run(s, { type: "deleteWave", fileName: "gone.wav" }).effects).toEqual([]);
  });

  test("emptying clears the list and every layer with its bounds, keeps loops, and sends waveEmpty", () => {
    const s = connected({ waves: ["k.wav"], confirm: "emptyFiles", storageUsed: 12, storageTotal: 213_909_504 });
    s.kitPads[1][0] = { ...s.kitPads[1][0], topWave: "k.wav", topOverlay: 40, bottomWave: "k.wav", bottomOverlay: 70, bottomLoopEnabled: true };
    const { state, effects } = run(s, { type: "confirmEmpty" });
    expect(sentNames(effects)).toEqual(["waveEmpty"]);
    expect(state.waves).toEqual([]);
    expect([state.storageUsed, state.storageTotal]).toEqual([0, 213_909_504]);
    expect(state.confirm).toBeNull();
    expect(state.kitPads[1][0]).toMatchObject({ topWave: null, topOverlay: 127, bottomWave: null, bottomOverlay: 0, bottomLoopEnabled: true });
  });

  test("Save sends the library JSON", () => {
    const { effects } = run(connected(), { type: "save" });
    const [c] = sent(effects);
    expect(c.command).toBe("libSave");
    expect(JSON.parse(c.payload).kits).toHaveLength(1);
    expect(command("libSave", "x")).toBe('{"command":"libSave","payload":"x"}');
  });
});

describe("audition", () => {
  test("a press fetches the sample, its answer plays it, a second press stops it", () => {
    let r = run(connected({ waves: ["k.wav"] }), { type: "audition", fileName: "k.wav" });
    expect(sent(r.effects)).toEqual([{ command: "getWaveFile", payload: "k.wav" }]);
    r = run(r.state, msg("getWaveFile", "UklGRg==", { fileName: "k.wav" }));
    expect(r.effects).toEqual([{ kind: "play", fileName: "k.wav", data: "UklGRg==" }]);
    expect(r.state.audition).toEqual({ fileName: "k.wav", playing: true });
    r = run(r.state, { type: "audition", fileName: "k.wav" });
    expect(r.effects).toEqual([{ kind: "stopAudio" }]);
    expect(r.state.audition).toBeNull();
  });

  test("an empty answer is a notice; an answer for another file is ignored", () => {
    const asked = run(connected(), { type: "audition", fileName: "k.wav" }).state;
    expect(run(asked, msg("getWaveFile", "UklGRg==", { fileName: "s.wav" })).effects).toEqual([]);
    const r = run(asked, msg("getWaveFile", "", { fileName: "k.wav" }));
    expect(r.state.audition).toBeNull();
    expect(r.state.notices.map((n) => n.text)).toEqual(["k: the sample could not be read"]);
  });
});

describe("the selected sample", () => {
  test("a listed sample is selected; an unknown one is not; null clears", () => {
    const s = connected({ waves: ["a.wav", "b.wav"] });
    expect(run(s, { type: "selectWave", name: "b.wav" }).state.selectedWave).toBe("b.wav");
    expect(run(s, { type: "selectWave", name: "x.wav" }).state.selectedWave).toBeNull();
    expect(run(s, { type: "selectWave", name: "b.wav" }, { type: "selectWave", name: null }).state.selectedWave).toBeNull();
  });

  test.each<[string, Action[]]>([
    ["deleted", [{ type: "deleteWave", fileName: "a.wav" }]],
    ["emptied", [{ type: "openEmpty" }, { type: "confirmEmpty" }]],
    ["gone from the service's list", [msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: [{ FileName: "b.wav" }] })]],
  ])("a sample %s is deselected", (_, actions) => {
    const s = run(connected({ waves: ["a.wav", "b.wav"] }), { type: "selectWave", name: "a.wav" }).state;
    expect(run(s, ...actions).state.selectedWave).toBeNull();
  });

  test("a refused import of a second sample of the same name keeps the first selected", () => {
    let r = run(connected({ waves: ["a.wav"] }), { type: "selectWave", name: "a.wav" }, { type: "importFiles", files: [{ fileName: "a.wav", base64: "QQ==" }] });
    r = run(r.state, msg("waveImport", "Wave file 'a.wav' already exists in library"));
    expect(r.state.selectedWave).toBe("a.wav");
  });
});

describe("unsaved edits and other windows", () => {
  const padWith = (top: string) => ({ keyValue: 49, Samples: [{ name: top, velLow: 0, velHi: 100, loop: false }, { name: "", velLow: 0, velHi: 127, loop: false }] });
  const lib = (name: string, top = "a.wav") => msg("getLib", libWith([{ name, pads: [padWith(top)] }]));
  // Connected, the library read (kit "Mine", a.wav on pad 1), the wave list read.
  const loaded = () =>
    run(connected(), lib("Mine"), msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: [{ FileName: "a.wav", Preview: [] }, { FileName: "b.wav", Preview: [] }] })).state;
  const edited = () => run(loaded(), { type: "placeWave", pad: 2, layer: "top", fileName: "b.wav" }, { type: "typeKitName", text: "Edited" }).state;

  test("a delete or an empty keeps unsaved edits, applying only the removal", () => {
    const del = run(edited(), { type: "deleteWave", fileName: "a.wav" }, msg("waveDelete", "ok"));
    expect(sentNames(del.effects)).toEqual(["waveDelete", "getWaveLib"]);
    expect(del.state.kitPads[1][0].topWave).toBeNull();
    expect(del.state.kitPads[1][1].topWave).toBe("b.wav");
    expect(del.state.kitNames[1]).toBe("Edited");
    // Without edits the kits are read again, as before.
    expect(sentNames(run(loaded(), { type: "deleteWave", fileName: "a.wav" }, msg("waveDelete", "ok")).effects)).toContain("getLib");
    // The removal itself is no edit.
    expect(run(loaded(), { type: "deleteWave", fileName: "a.wav" }).state.savedLib!.kitPads[1][0].topWave).toBeNull();

    const empty = run(edited(), { type: "openEmpty" }, { type: "confirmEmpty" }, msg("waveEmpty", "ok"));
    expect(sentNames(empty.effects)).toEqual(["waveEmpty"]);
    expect(empty.state.kitNames[1]).toBe("Edited");
  });

  test('a notice of the service is shown as a warning, with nothing sent', () => {
    const text =
        'The module\'s port /dev/ttyACM0 cannot be opened: permission denied. Add yourself to the dialout group and log in again.';
    const told = run(loaded(), msg('notice', text));
    expect(told.effects).toEqual([]);
    expect(told.state.notices.map((n) => [n.text, n.severity])).toEqual([[text, 'warning']]);
    expect(run(loaded(), msg('notice', '')).state.notices).toEqual([]);
  });

  test("another window's change: taken at once without edits, offered with them, and a kept edit's Save asks", () => {
    expect(sentNames(run(loaded(), msg("libChanged", "sound")).effects)).toEqual(["getLib"]);
    expect(sentNames(run(loaded(), msg("libChanged", "wave")).effects)).toEqual(["getWaveLib"]);
    expect(run(loaded(), msg("libChanged", "what")).effects).toEqual([]);
    expect(run(loaded(), lib("Theirs")).state.kitNames[1]).toBe("Theirs");

    // The same library again (a reconnection) keeps the edits without a word.
    const same = run(edited(), lib("Mine")).state;
    expect(same.otherLib).toBeNull();
    expect(same.kitPads[1][1].topWave).toBe("b.wav");

    const offered = run(edited(), lib("Theirs")).state;
    expect(offered.otherLib).not.toBeNull();
    expect(offered.kitNames[1]).toBe("Edited");
    const reloaded = run(offered, { type: "reloadOther" }).state;
    expect(reloaded).toMatchObject({ otherLib: null, kitNameField: "Theirs" });
    expect(reloaded.kitPads[1][1].topWave).toBeNull();

    const kept = run(offered, { type: "keepMine" }).state;
    expect(kept).toMatchObject({ otherLib: null, keepMine: true, kitNames: { 1: "Edited" } });
    const asked = run(kept, { type: "save" });
    expect(asked.effects).toEqual([]);
    expect(asked.state.replaceAsk).toBe("save");
    expect(run(asked.state, { type: "cancelReplace" }).effects).toEqual([]);
    const saved = run(asked.state, { type: "confirmReplace" }, msg("libSave", ""));
    expect(sentNames(saved.effects)).toEqual(["libSave"]);
    expect(saved.state).toMatchObject({ keepMine: false, replaceAsk: false });
    expect(saved.state.notices.map((n) => n.text)).toEqual(["Saved"]);
    // Saved, the page has no edits: the next change elsewhere is taken at once.
    expect(run(saved.state, lib("Later")).state.kitNames[1]).toBe("Later");
  });

  // "Remove unused" of 1,500 samples in one window sends 1,500 deletes, each announced twice to
  // every other window; a read per announcement flooded those windows until the service closed
  // them as not reading.
  test.each([
    ["sound", "getLib", lib("Theirs"), (s: State) => s.kitNames[1] === "Theirs"],
    ["wave", "getWaveLib", msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: [{ FileName: "c.wav", Preview: [] }] }), (s: State) => s.waves.join() === "c.wav"],
  ] as const)("a burst of %s changes elsewhere reads the library once at a time, and once after the last", (kind, read, answer, shows) => {
    const burst = Array.from({ length: 500 }, () => msg("libChanged", kind));
    const first = run(loaded(), ...burst);
    expect(sentNames(first.effects)).toEqual([read]);
    // The first answer may predate later changes: one more read, then none.
    const second = run(first.state, answer);
    expect(sentNames(second.effects)).toEqual([read]);
    const last = run(second.state, answer);
    expect(sentNames(last.effects)).toEqual([]);
    expect(shows(last.state)).toBe(true);
    // Idle again: the next change is read at once, and one change is one read.
    expect(sentNames(run(last.state, msg("libChanged", kind)).effects)).toEqual([read]);
    expect(sentNames(run(loaded(), msg("libChanged", kind), answer).effects)).toEqual([read]);
    // An answer lost with its socket does not block the reads of the next connection.
    const reopened = run(first.state, { type: "closed" }, { type: "opened" }).state;
    expect(sentNames(run(reopened, msg("libChanged", kind)).effects)).toEqual([read]);
  });

  // The service answers in order: a Save made just after "Remove unused" of many samples (or a
  // drop of many files) waits behind their answers, and was reported as not saved although it
  // was, leaving the page showing saved edits as unsaved.
  test.each([
    ["deletes", (s: State) => run(s, { type: "askRemoveUnused" }, { type: "confirmRemoveUnused" }).state, msg("waveDelete", "ok")],
    ["imports", (s: State) => ({ ...s, pendingImports: ["x.wav", "y.wav", "z.wav"] }), msg("waveImport", "ok")],
  ] as const)("answers of %s sent before a Save keep its time-out from running out", (_, before, answer) => {
    const saving = run(before({ ...edited(), waves: ["a.wav", "b.wav", "u1.wav", "u2.wav", "u3.wav"] }), { type: "save" }).state;
    expect(saving.saveAwaited).toBe(true);
    const working = run(saving, answer, answer);
    expect(working.effects).toContainEqual({ kind: "timer", name: "saveTimeout", ms: 10_000, repeat: false });
    // The save's own answer then counts as ever; silence still ends in the notice.
    expect(run(working.state, msg("libSave", "")).state).toMatchObject({ saveAwaited: false, notices: [expect.objectContaining({ text: "Saved" })] });
    expect(run(working.state, { type: "timer", name: "saveTimeout" }).state.notices.map((n) => n.text)).toEqual([saveTimeoutText]);
    // Without a save awaited an answer arms nothing.
    expect(run(before({ ...loaded(), waves: ["a.wav", "b.wav", "u1.wav", "u2.wav", "u3.wav"] }), answer).effects.filter((e) => e.kind === "timer")).toEqual([]);
  });

  test("a sync saves first, so over another window's change it asks too, and syncs on the user's word", () => {
    const kept = run({ ...edited(), deviceMode: "download" as const }, lib("Theirs"), { type: "keepMine" }).state;
    const asked = run(kept, { type: "sync" });
    expect(asked.effects).toEqual([]);
    expect(asked.state).toMatchObject({ replaceAsk: "sync", syncRequested: false, progressShown: false });
    expect(run(asked.state, { type: "cancelReplace" }).state).toMatchObject({ replaceAsk: false, syncRequested: false });
    const synced = run(asked.state, { type: "confirmReplace" }, msg("libSave", ""));
    expect(sentNames(synced.effects)).toEqual(["libSave", "userLibSync"]);
    expect(synced.state).toMatchObject({ replaceAsk: false, keepMine: false, progressShown: true });
  });

  test("a sample removed elsewhere leaves no layer naming it", () => {
    const { state } = run(edited(), msg("getWaveLib", { Size: 0, CRC: 0, MaxSize: 1, WaveSamples: [{ FileName: "b.wav", Preview: [] }] }));
    expect(state.kitPads[1][0].topWave).toBeNull();
    expect(state.kitPads[1][1].topWave).toBe("b.wav");
  });

  test("a rejected kit name leaves the field with its error", () => {
    const typed = run(loaded(), { type: "typeKitName", text: "!!" }).state;
    expect(typed.kitNameField).toBe("");
    const after = run(typed, { type: "timer", name: "nameError" }).state;
    expect(after).toMatchObject({ nameError: null, kitNameField: "Mine" });
    // A name the kit took, still being typed, stays as typed.
    const taking = run(loaded(), { type: "typeKitName", text: "Rock " }).state;
    expect(run(taking, { type: "timer", name: "nameError" }).state.kitNameField).toBe("Rock ");
  });

  test("after the last attempt, Retry starts a new round at once", () => {
    const gaveUp = { ...connected(), connectStatus: "Closed" as const, reconnects: 50 };
    expect(run(gaveUp, { type: "timer", name: "reconnect" }).effects).toEqual([]);
    const r = run(gaveUp, { type: "retryConnect" });
    expect(r.state).toMatchObject({ connectStatus: "Connect", reconnects: 0 });
    expect(r.effects).toEqual([{ kind: "connect" }]);
  });
});
