// The page's behaviour as one pure function: (state, action) -> (state, effects). The session
// (session.ts) carries out the effects: it owns the socket, the timers and the audio.
import { closedFields, emptyHistory, mapHistory, record, redo, sameEdit, undo } from "./history";
import { duplicateName, padLayers, pastedPad, unusedWaves, withDuplicate, withSwapped } from "./kits";
import { hasUnsavedEdits, libSaveJson, readLib, readWaveLib, sameLib } from "./library";
import {
  type Layer,
  type LibShape,
  type Pad,
  type State,
  type ImportBatch,
  type Replacing,
  type Versions,
  type WaveSort,
  MAX_KITS,
  checkKitName,
  clampVelocity,
  displayName,
  emptyPads,
  importLimitBytes,
  maxNotices,
  mbText,
  MB,
  firmwareOutdated,
  kitNameList,
  newKitName,
  reConnMax,
  wipeRequired,
  wipeWindowMs,
} from "./model";

export type TimerName =
  | "poll"
  | "reconnect"
  | "cooldown"
  | "versionsAfterWipe"
  | "versionsAfterWipeDone"
  | "saveTimeout"
  | "writeStartTimeout"
  | "nameError";

export type Effect =
  | { kind: "send"; text: string }
  | { kind: "connect" }
  | { kind: "timer"; name: TimerName; ms: number; repeat: boolean }
  | { kind: "cancel"; name: TimerName }
  | { kind: "play"; fileName: string; data: string }
  | { kind: "stopAudio" };

export interface ImportFile {
  fileName: string;
  base64: string;
}

// What the page itself found while it read a batch told as one notice.
export interface BatchSummary {
  label: string;
  converted: number;
  refused: string[];
  skipped: number;
}

export type Action =
  | { type: "opened" }
  | { type: "errored" }
  | { type: "closed" }
  | { type: "message"; data: string }
  | { type: "timer"; name: TimerName }
  | { type: "importFiles"; files: ImportFile[]; batch?: BatchSummary }
  | { type: "editWave"; fileName: string }
  | { type: "closeEdit" }
  | { type: "replaceWave"; fileName: string; oldData: string; newData: string }
  | { type: "notify"; text: string; severity?: "info" | "warning" | "error" }
  | { type: "dismissNotice"; id: number }
  | { type: "setSearch"; text: string }
  | { type: "setSort"; sortBy: WaveSort }
  | { type: "selectWave"; name: string | null }
  | { type: "deleteWave"; fileName: string }
  | { type: "openEmpty" }
  | { type: "confirmEmpty" }
  | { type: "closeConfirm" }
  | { type: "placeWave"; pad: number; layer: Layer; fileName: string }
  | { type: "clearLayer"; pad: number; layer: Layer }
  | { type: "setOverlay"; pad: number; layer: Layer; value: number }
  | { type: "openVelocity"; pad: number; layer: Layer }
  | { type: "closeVelocity"; pad: number; layer: Layer; text: string | null }
  | { type: "prevKit" }
  | { type: "nextKit" }
  | { type: "addKit" }
  | { type: "removeKit" }
  | { type: "typeKitName"; text: string }
  | { type: "kitNameDone" }
  | { type: "save" }
  | { type: "sync" }
  | { type: "firmwareUpdate" }
  | { type: "confirmFirmware" }
  | { type: "upToDateClick"; now: number }
  | { type: "wipeOk" }
  | { type: "wipeCancel" }
  | { type: "flipMode"; on: boolean }
  | { type: "switchToNormal" }
  | { type: "stayInDownload" }
  | { type: "closeError" }
  | { type: "audition"; fileName: string }
  | { type: "auditionEnded"; fileName: string }
  | { type: "reloadOther" }
  | { type: "keepMine" }
  | { type: "confirmReplace" }
  | { type: "cancelReplace" }
  | { type: "retryConnect" }
  | { type: "undo" }
  | { type: "redo" }
  // An edit that goes on (a slider's drag) has ended: the next change is a step of its own.
  | { type: "editDone" }
  | { type: "duplicateKit" }
  | { type: "clearKit" }
  | { type: "moveKit"; by: -1 | 1 }
  | { type: "copyPad"; pad: number }
  | { type: "pastePad"; pad: number }
  | { type: "askRemoveUnused" }
  | { type: "confirmRemoveUnused" }
  | { type: "cancelRemoveUnused" };

export interface Result {
  state: State;
  effects: Effect[];
}

export const busyText = "The module is busy with another update";
export const saveTimeoutText = "The library was not saved: the service did not answer within 10 seconds";
export const saveTimeoutMs = 10_000;
export const writeStartTimeoutMs = 10_000;
export const writeStartTimeoutText = {
  userLibSync: "The module did not start the sync: the service did not answer within 10 seconds",
  updateAllFw: "The module did not start the firmware update: the service did not answer within 10 seconds",
} as const;
export const cooldownSeconds = 6;
export const savedText = "Saved";
export const otherWindowText = "The library was changed in another window";
export const noneUnusedText = "Every sample is used by a pad";

export function command(name: string, payload = ""): string {
  return JSON.stringify({ command: name, payload });
}

class Ctx {
  effects: Effect[] = [];
  constructor(public s: State) {}

  // A patch that changes nothing keeps the state object, so the screen is not drawn again: a
  // write reports each percentage several times, hundreds of messages a second.
  set(patch: Partial<State>) {
    const keys = Object.keys(patch) as (keyof State)[];
    if (keys.every((k) => Object.is(this.s[k], patch[k]))) return;
    this.s = { ...this.s, ...patch };
  }
  send(name: string, payload = "") {
    // Commands are dropped while the socket is opening and lost on a closed one.
    if (this.s.connectStatus === "Connected") this.effects.push({ kind: "send", text: command(name, payload) });
  }
  timer(name: TimerName, ms: number, repeat = false) {
    this.effects.push({ kind: "timer", name, ms, repeat });
  }
  cancel(name: TimerName) {
    this.effects.push({ kind: "cancel", name });
  }
  // A notice of a group already shown replaces it with the count raised, so that a burst (a
  // batch of refused files) is one notice; the oldest go when more than a few are shown.
  notice(text: string, severity: "info" | "warning" | "error" = "info", opts: { detail?: string; group?: string; lines?: string[] } = {}) {
    const id = this.s.nextNoticeId;
    const group = opts.group ?? text;
    const same = this.s.notices.find((n) => n.group === group);
    const rest = this.s.notices.filter((n) => n !== same);
    const notice = {
      id,
      text,
      severity,
      group,
      count: (same?.count ?? 0) + 1,
      ...(opts.detail ? { detail: opts.detail } : {}),
      ...(opts.lines?.length ? { lines: opts.lines } : {}),
    };
    this.set({ notices: [...rest, notice].slice(-maxNotices), nextNoticeId: id + 1 });
  }
  get connected() {
    return this.s.connectStatus === "Connected";
  }
}

function mapPads(s: State, fn: (pad: Pad) => Pad): Record<number, Pad[]> {
  const out: Record<number, Pad[]> = {};
  for (let k = 1; k <= s.totalKits; k++) out[k] = (s.kitPads[k] ?? emptyPads()).map(fn);
  return out;
}

function editPad(ctx: Ctx, padId: number, fn: (pad: Pad) => Pad) {
  const s = ctx.s;
  const pads = s.kitPads[s.currentKit];
  if (!pads || padId < 1 || padId > pads.length) return;
  const next = pads.map((p) => (p.id === padId ? fn({ ...p }) : p));
  ctx.set({ kitPads: { ...s.kitPads, [s.currentKit]: next } });
}

export const importRefusedGroup = "importRefused";

// A refused import in plain words where the service's text says which limit it met; the
// service's own text goes with it as the detail.
export function refusalText(fileName: string, why: string): { text: string; detail?: string } {
  const size = /^invalid data size: (\d+)$/.exec(why);
  if (size && Number(size[1]) > importLimitBytes) {
    return { text: `${fileName} is too large: a sample holds at most ${Math.floor(importLimitBytes / MB)} MB of audio`, detail: why };
  }
  const full = /^wave file length limit exceeded: current=(\d+) \+ new=(\d+) > limit=(\d+)$/.exec(why);
  if (full) {
    const [current, needed, limit] = full.slice(1).map(Number);
    return { text: `The library is full: ${mbText(current)} of ${mbText(limit)} MB used; ${fileName} needs ${mbText(needed)} MB`, detail: why };
  }
  return { text: `${fileName}: ${why}` };
}

function withLayer(pad: Pad, layer: Layer, wave: string | null): Pad {
  return layer === "top" ? { ...pad, topWave: wave, topOverlay: 127 } : { ...pad, bottomWave: wave, bottomOverlay: 0 };
}

// Layers that name one of `names` become empty, their bounds reset: what the service does to
// its kits when it removes samples.
function padWithoutWaves(p: Pad, names: (name: string) => boolean): Pad {
  let q = p;
  if (q.topWave !== null && names(q.topWave)) q = withLayer(q, "top", null);
  if (q.bottomWave !== null && names(q.bottomWave)) q = withLayer(q, "bottom", null);
  return q;
}

function withoutWaves<T extends LibShape>(lib: T, names: (name: string) => boolean): T {
  const kitPads: Record<number, Pad[]> = {};
  for (let k = 1; k <= lib.totalKits; k++) kitPads[k] = (lib.kitPads[k] ?? emptyPads()).map((p) => padWithoutWaves(p, names));
  return { ...lib, kitPads };
}

// The removal applied to the edited library and to the one it is compared with, so that it
// neither counts as an edit nor undoes one.
function removeWaves(ctx: Ctx, names: (name: string) => boolean) {
  const s = ctx.s;
  const pruned = withoutWaves(s, names);
  const clip = s.padClipboard;
  ctx.set({
    kitPads: pruned.kitPads,
    savedLib: s.savedLib && withoutWaves(s.savedLib, names),
    otherLib: s.otherLib && withoutWaves(s.otherLib, names),
    // Nor can an undo or a paste bring back a layer naming a sample that is gone.
    history: mapHistory(s.history, (lib) => withoutWaves(lib, names), pruned),
    padClipboard: clip && { ...clip, pad: padWithoutWaves(clip.pad, names) },
  });
}

function libOf(s: LibShape): LibShape {
  return { kitPads: s.kitPads, kitNames: s.kitNames, totalKits: s.totalKits };
}

// The library replaced by one the service holds; the page then has no edits of its own.
function takeLib(ctx: Ctx, lib: LibShape) {
  const current = Math.min(Math.max(1, ctx.s.currentKit), lib.totalKits);
  // Another window's library in place of this page's: the steps were made over a library that
  // is no longer shown, and taking one back would bring it back over that change unasked. The
  // same library read again (a reconnection, the answer of a delete) keeps them.
  if (!sameLib(lib, ctx.s)) ctx.set({ history: emptyHistory });
  ctx.set({ kitPads: lib.kitPads, kitNames: lib.kitNames, totalKits: lib.totalKits, savedLib: libOf(lib), otherLib: null, keepMine: false });
  showKit(ctx, current);
}

function showKit(ctx: Ctx, kit: number) {
  ctx.set({ currentKit: kit, kitNameField: ctx.s.kitNames[kit] ?? "" });
}

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function lookup(o: Record<string, unknown>, key: string): unknown {
  const lower = key.toLowerCase();
  for (const k of Object.keys(o)) if (k.toLowerCase() === lower) return o[k];
  return undefined;
}

const versionKeys: (keyof Versions)[] = [
  "fwVer",
  "slibVer",
  "mlibVer",
  "exSlibVer",
  "exSdataVer",
  "remoteFwVer",
  "remoteSlibVer",
  "remoteMlibVer",
  "remoteExSlibVer",
  "remoteExSdataVer",
];

function readVersions(payload: string, held: Versions): Versions | null {
  const o = parseObject(payload);
  if (!o) return null;
  const out: Versions = { ...held };
  const serial = lookup(o, "serialNum");
  if (serial !== undefined && serial !== null) {
    if (typeof serial !== "string") return null;
    out.serialNum = serial;
  }
  for (const key of versionKeys) {
    const v = lookup(o, key);
    if (v === undefined || v === null) continue;
    if (typeof v !== "number" || !Number.isInteger(v)) return null;
    (out[key] as number) = v >>> 0;
  }
  return out;
}

// The answer of a long device write: progress, "done", or the service's failure texts.
function longWriteAnswer(ctx: Ctx, payload: string, onDone: () => void) {
  if (payload === "done") {
    ctx.set({ progressShown: false, progress: "100" });
    onDone();
  } else if (payload.startsWith("failed: ")) {
    ctx.set({ progressShown: false, errorDialog: payload.slice("failed: ".length) });
    // A failed write can still have changed the module (an image wiped, or written before a
    // later stage failed): the failure is the service's last answer, so read the versions now.
    ctx.send("getFwVersion");
  } else if (payload === "busy") {
    ctx.set({ progressShown: false });
    ctx.notice(busyText, "warning");
  } else {
    ctx.set({ progressShown: true, progress: payload });
  }
}

const changeReadCommand = { sound: "getLib", wave: "getWaveLib" } as const;

// A burst of changes elsewhere (many deletes at once) asks for a read each time; one read at a
// time, and one after it for what changed meanwhile, ends at the same library without flooding
// this page with copies of it. Answers arrive in the order asked, so any answer may go first.
function readChanged(ctx: Ctx, library: "sound" | "wave") {
  const reads = ctx.s.changeReads;
  if (reads[library] !== "idle") {
    ctx.set({ changeReads: { ...reads, [library]: "again" } });
    return;
  }
  ctx.send(changeReadCommand[library]);
  ctx.set({ changeReads: { ...reads, [library]: "awaited" } });
}

function changeReadAnswered(ctx: Ctx, library: "sound" | "wave") {
  const reads = ctx.s.changeReads;
  if (reads[library] === "idle") return;
  if (reads[library] === "again") ctx.send(changeReadCommand[library]);
  ctx.set({ changeReads: { ...reads, [library]: reads[library] === "again" ? "awaited" : "idle" } });
}

function handleMessage(ctx: Ctx, data: string) {
  const msg = parseObject(data);
  if (!msg || typeof msg.command !== "string") return;
  const payload = msg.payload;
  if (typeof payload !== "string") return;
  const s = ctx.s;
  switch (msg.command) {
    case "getDevStatus": {
      const o = parseObject(payload);
      if (!o || typeof o.mode !== "string") return;
      // Before its first probe the service reports an empty mode, and it drops a switch request
      // made then: the page shows that as "unknown", which hides the switch.
      const mode = o.mode === "normal" || o.mode === "download" ? o.mode : "unknown";
      ctx.set({
        deviceMode: mode,
        deviceStat: typeof o.stat === "string" ? o.stat : s.deviceStat,
        deviceModel: typeof o.model === "string" ? o.model : s.deviceModel,
      });
      // The module's versions can only be read in download mode: read them when it gets there,
      // or the panel would keep what was read (zeros, in normal mode) until the next reload.
      if (mode === "download" && s.deviceMode !== "download") ctx.send("getFwVersion");
      if (s.cooldown > 0 && (o.mode === "download" || o.mode === "normal")) {
        ctx.set({ cooldown: 0 });
        ctx.cancel("cooldown");
      }
      return;
    }
    case "getFwVersion": {
      const v = readVersions(payload, s.versions);
      if (v) ctx.set({ versions: v });
      return;
    }
    case "getLib": {
      changeReadAnswered(ctx, "sound");
      const lib = readLib(payload);
      if (!lib) return;
      // Unsaved edits are never replaced without the user's word: a library that is still the
      // one they were made over (a reconnection) leaves them be; another is offered.
      if (!hasUnsavedEdits(s)) takeLib(ctx, lib);
      else if (!sameLib(lib, s.savedLib!)) ctx.set({ otherLib: libOf(lib) });
      return;
    }
    case "getWaveLib": {
      changeReadAnswered(ctx, "wave");
      const wl = readWaveLib(payload);
      if (wl === null || wl === "unchanged") return;
      // Samples removed meanwhile (by another window) leave no layer naming them.
      const kept = new Set([...wl.names, ...s.pendingImports, ...(s.replacing ? [s.replacing.fileName] : [])]);
      if (s.replacing?.stage === "recover") recoverReplace(ctx, s.replacing, wl.names.includes(s.replacing.fileName));
      const gone = new Set(s.waves.filter((w) => !kept.has(w)));
      if (gone.size > 0) removeWaves(ctx, (name) => gone.has(name));
      ctx.set({ waves: wl.names, previews: wl.previews, details: wl.details, storageUsed: wl.used, storageTotal: wl.total });
      return;
    }
    case 'notice':
      // Something the service found that the user must mend (a module port they may not open):
      // the service tells each page once.
      if (payload !== '') ctx.notice(payload, 'warning');
      return;
    case "waveLibNotice":
      // Follows every list while the service refuses changes of the wave library (its data file
      // is missing or short): said once per connection, not at each reload of the list.
      if (s.waveLibNoticeShown || payload === "") return;
      ctx.set({ waveLibNoticeShown: true });
      ctx.notice(payload, "error");
      return;
    case "libChanged":
      // Another window changed a library. The wave list holds no edits and is read at once
      // (after imports still on their way, whose last answer reads it anyway); the kits'
      // answer decides by the edits (above).
      if (payload === "sound") readChanged(ctx, "sound");
      else if (payload === "wave" && s.pendingImports.length === 0) readChanged(ctx, "wave");
      return;
    case "libSave": {
      if (!s.saveAwaited) return;
      ctx.set({ saveAwaited: false, savedLib: s.saveSent, saveSent: null, keepMine: false, otherLib: null });
      ctx.cancel("saveTimeout");
      if (s.syncRequested) {
        ctx.set({ syncRequested: false });
        startWrite(ctx, "userLibSync");
      } else ctx.notice(savedText, "info");
      return;
    }
    case "userLibSyncPlan": {
      // Only the page that asked hears it; a plan after its sync was closed is stale.
      const o = parseObject(payload);
      if (!o || !s.progressShown) return;
      const num = (key: string) => {
        const v = lookup(o, key);
        return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
      };
      const image = lookup(o, "image");
      const [blocks, totalBlocks, seconds] = [num("blocks"), num("totalBlocks"), num("seconds")];
      if (typeof image !== "boolean" || blocks === null || totalBlocks === null || seconds === null) return;
      ctx.set({ syncPlan: { image, blocks, totalBlocks, seconds }, syncSecondsLeft: seconds });
      return;
    }
    case "userLibSyncLeft": {
      const left = Number(payload);
      if (!s.progressShown || s.syncPlan === null || !/^\d+$/.test(payload.trim())) return;
      if (left !== s.syncSecondsLeft) ctx.set({ syncSecondsLeft: left });
      return;
    }
    case "userLibSync":
      startAnswered(ctx, "userLibSync");
      if (payload === "done" || payload === "busy" || payload.startsWith("failed: ")) {
        ctx.set({ syncPlan: null, syncSecondsLeft: null });
      }
      // The module now holds the user's image under its own version: show it, as after a
      // firmware update, rather than the one read before.
      longWriteAnswer(ctx, payload, () => {
        ctx.set({ modeSwitchOpen: true });
        ctx.send("getFwVersion");
      });
      return;
    case "updateAllFw":
      startAnswered(ctx, "updateAllFw");
      // The dialog is the firmware's now: a sync's plan left from an unanswered sync goes.
      if (s.syncPlan !== null) ctx.set({ syncPlan: null, syncSecondsLeft: null });
      ctx.set({ confirm: null });
      longWriteAnswer(ctx, payload, () => ctx.send("getFwVersion"));
      return;
    case "waveDelete":
      keepSaveWaiting(ctx);
      if (s.replacing?.stage === "delete") {
        replaceDeleted(ctx, s.replacing, payload);
        return;
      }
      // Of several deletes sent at once, the last answer reads the libraries again.
      if (s.deletesAwaited > 1) {
        ctx.set({ deletesAwaited: s.deletesAwaited - 1 });
        if (payload !== "ok") ctx.notice(payload, "error");
        return;
      }
      ctx.set({ deletesAwaited: 0 });
      // The page already took the sample off its layers; reading the kits again would throw
      // away unsaved edits.
      if (!hasUnsavedEdits(s)) ctx.send("getLib");
      // The list follows the service too: a refused delete brings the name back, and the
      // storage figure drops by what was deleted.
      ctx.send("getWaveLib");
      if (payload !== "ok") ctx.notice(payload, "error");
      return;
    case "waveEmpty":
      if (!hasUnsavedEdits(s)) ctx.send("getLib");
      // A failed removal leaves samples behind: show them again and say what failed.
      if (payload !== "ok") {
        ctx.send("getWaveLib");
        ctx.notice(payload, "error");
      }
      return;
    case "waveImport": {
      keepSaveWaiting(ctx);
      if ((s.replacing?.stage === "import" || s.replacing?.stage === "putBack") && s.pendingImports.length === 0) {
        replaceImported(ctx, s.replacing, payload);
        return;
      }
      if (s.pendingImports.length === 0) return;
      const [name, ...rest] = s.pendingImports;
      ctx.set({ pendingImports: rest });
      const batch = s.importBatches.find((b) => b.waiting.includes(name));
      if (payload !== "ok") {
        const at = s.waves.lastIndexOf(name);
        if (at >= 0) ctx.set({ waves: s.waves.filter((_, i) => i !== at) });
        // A batch's refusals are listed in its one notice.
        if (!batch) {
          const { text, detail } = refusalText(name, payload);
          ctx.notice(text, "error", { detail, group: importRefusedGroup });
        }
      }
      if (batch) {
        const i = batch.waiting.indexOf(name);
        const next: ImportBatch = {
          ...batch,
          waiting: batch.waiting.filter((_, j) => j !== i),
          imported: batch.imported + (payload === "ok" ? 1 : 0),
          refused: payload === "ok" ? batch.refused : [...batch.refused, refusalText(name, payload).text],
        };
        ctx.set({ importBatches: ctx.s.importBatches.map((b) => (b === batch ? next : b)) });
        if (next.waiting.length === 0) finishBatch(ctx, next);
      }
      if (rest.length === 0) ctx.send("getWaveLib");
      return;
    }
    case "wipeFwVersions":
      if (payload === "done") ctx.timer("versionsAfterWipeDone", 3000);
      else if (payload === "busy") ctx.notice(busyText, "warning");
      else ctx.notice(`Wiping the versions failed: ${payload}`, "error");
      return;
    case "getWaveFile": {
      const a = s.audition;
      const fileName = msg.fileName;
      const e = s.editing;
      if (e && e.data === null && e.fileName === fileName) {
        if (payload === "") {
          ctx.set({ editing: null });
          ctx.notice(`${displayName(e.fileName)}: the sample could not be read`, "error");
        } else ctx.set({ editing: { fileName: e.fileName, data: payload } });
      }
      if (!a || a.playing || fileName !== a.fileName) return;
      if (payload === "") {
        ctx.set({ audition: null });
        ctx.notice(`${displayName(a.fileName)}: the sample could not be read`, "error");
        return;
      }
      ctx.set({ audition: { fileName: a.fileName, playing: true } });
      ctx.effects.push({ kind: "play", fileName: a.fileName, data: payload });
      return;
    }
    default:
      return;
  }
}

// One notice for a batch: what was imported, converted and refused.
function finishBatch(ctx: Ctx, b: ImportBatch) {
  ctx.set({ importBatches: ctx.s.importBatches.filter((x) => x !== b) });
  const total = b.imported + b.refused.length + b.waiting.length;
  const parts = [`${b.imported} imported`];
  if (b.converted > 0) parts.push(`${b.converted} converted`);
  if (b.refused.length > 0) parts.push(`${b.refused.length} refused`);
  if (b.waiting.length > 0) parts.push(`${b.waiting.length} not answered`);
  if (b.skipped > 0) parts.push(`${b.skipped} other ${b.skipped === 1 ? "file" : "files"} skipped`);
  const text = total === 0 ? `${b.label}: no audio files found${b.skipped > 0 ? ` (${parts[parts.length - 1]})` : ""}` : `${b.label}: ${parts.join(", ")}`;
  const severity = b.imported === 0 ? "error" : b.refused.length + b.waiting.length > 0 ? "warning" : "info";
  ctx.notice(text, severity, { group: `batch:${ctx.s.nextNoticeId}`, lines: b.refused });
}

// The service's kits lost the replaced sample with its delete; the library it held before is
// stored again, so that every pad that used it keeps it. A page that read the cleared kits
// meanwhile (after a reconnection) takes the restored ones, or keeps its edits over them.
function restoreKits(ctx: Ctx, r: Replacing) {
  const lib = r.kits;
  if (!lib) return;
  const uses = Object.values(lib.kitPads).some((pads) => pads.some((p) => p.topWave === r.fileName || p.bottomWave === r.fileName));
  if (!uses) return;
  ctx.send("libSave", libSaveJson(lib));
  if (!hasUnsavedEdits(ctx.s)) takeLib(ctx, lib);
  else ctx.set({ savedLib: libOf(lib) });
}

// After a reconnection: a sample still listed is the old or the edited one, each whole; one that
// is gone had been deleted and is put back from the old bytes.
function recoverReplace(ctx: Ctx, r: Replacing, listed: boolean) {
  if (!listed) {
    ctx.send("waveImport", JSON.stringify({ fileName: r.fileName, data: r.oldData }));
    ctx.set({ replacing: { ...r, stage: "putBack", refusal: "the connection closed before the edited sample was stored" } });
    return;
  }
  ctx.set({ replacing: null });
  restoreKits(ctx, r);
  ctx.notice(`The connection closed while ${displayName(r.fileName)} was being replaced; the list shows the one the service kept`, "warning");
}

function replaceDeleted(ctx: Ctx, r: Replacing, payload: string) {
  if (payload !== "ok") {
    ctx.set({ replacing: null });
    ctx.send("getWaveLib");
    ctx.notice(`${displayName(r.fileName)} was not changed: ${payload}`, "error");
    return;
  }
  ctx.send("waveImport", JSON.stringify({ fileName: r.fileName, data: r.newData }));
  ctx.set({ replacing: { ...r, stage: "import" } });
}

function replaceImported(ctx: Ctx, r: Replacing, payload: string) {
  const shown = displayName(r.fileName);
  if (r.stage === "import" && payload !== "ok") {
    // The edited sample was refused: the old one goes back under its name.
    ctx.send("waveImport", JSON.stringify({ fileName: r.fileName, data: r.oldData }));
    ctx.set({ replacing: { ...r, stage: "putBack", refusal: payload } });
    return;
  }
  ctx.set({ replacing: null });
  ctx.send("getWaveLib");
  if (r.stage === "import") {
    restoreKits(ctx, r);
    ctx.notice(`${shown} was replaced by its edited sample`, "info");
  } else if (payload === "ok") {
    restoreKits(ctx, r);
    ctx.notice(`${shown} was not changed: the service refused the edited sample`, "error", { detail: r.refusal });
  } else {
    // Both refused: the service holds no sample of that name, and no layer names it.
    removeWaves(ctx, (w) => w === r.fileName);
    ctx.set({ waves: ctx.s.waves.filter((w) => w !== r.fileName) });
    ctx.notice(`${shown} is lost: the service refused the edited sample and then the old one`, "error", { detail: `${r.refusal}; ${payload}` });
  }
}

// The service answers a long write at once ("start" or "busy"); one that says nothing at all,
// as a service without the command does, must not leave its dialog up for good.
function startWrite(ctx: Ctx, name: "userLibSync" | "updateAllFw") {
  ctx.send(name);
  if (!ctx.connected) return;
  ctx.set({ writeAwaited: name });
  ctx.timer("writeStartTimeout", writeStartTimeoutMs);
}

function startAnswered(ctx: Ctx, name: "userLibSync" | "updateAllFw") {
  if (ctx.s.writeAwaited !== name) return;
  ctx.set({ writeAwaited: null });
  ctx.cancel("writeStartTimeout");
}

// The service answers in the order it was asked: a Save sent behind many deletes or imports
// waits for them. While their answers come the service is at work, so the save's time-out
// counts from the last of them.
function keepSaveWaiting(ctx: Ctx) {
  if (ctx.s.saveAwaited) ctx.timer("saveTimeout", saveTimeoutMs);
}

function startSave(ctx: Ctx) {
  ctx.send("libSave", libSaveJson(ctx.s));
  if (!ctx.connected) return false;
  ctx.set({ saveAwaited: true, saveSent: libOf(ctx.s) });
  ctx.timer("saveTimeout", saveTimeoutMs);
  return true;
}

function startSync(ctx: Ctx) {
  const s = ctx.s;
  if (s.deviceMode !== "download" || s.syncRequested || !ctx.connected) return;
  ctx.set({ syncRequested: true, progressShown: true, progress: "0", syncPlan: null, syncSecondsLeft: null });
  startSave(ctx);
}

// The actions that edit the library, and for an edit that goes on, what makes its changes one
// step: a slider's drag, a name typed into the field.
function editKey(s: State, a: Action): string | null | undefined {
  switch (a.type) {
    case "setOverlay":
      return `velocity ${s.currentKit} ${a.pad} ${a.layer}`;
    case "typeKitName":
      return `name ${s.currentKit}`;
    case "placeWave":
    case "clearLayer":
    case "closeVelocity":
    case "addKit":
    case "removeKit":
    case "duplicateKit":
    case "clearKit":
    case "moveKit":
    case "pastePad":
      return null;
    default:
      return undefined;
  }
}

// The edit that went on has ended; one that came back to where it began (a slider dragged
// away and back) is no step.
function closeEdit(ctx: Ctx) {
  const h = ctx.s.history;
  if (h.open === null) return;
  const last = h.past[h.past.length - 1];
  const past = last && h.future.length === 0 && sameEdit(last.lib, libOf(ctx.s)) ? h.past.slice(0, -1) : h.past;
  ctx.set({ history: { past, future: h.future, open: null } });
}

function restore(ctx: Ctx, to: { history: State["history"]; lib: LibShape; kit: number }) {
  const lib = closedFields(to.lib);
  ctx.set({ history: to.history, kitPads: lib.kitPads, kitNames: lib.kitNames, totalKits: lib.totalKits, nameError: null });
  ctx.cancel("nameError");
  showKit(ctx, Math.min(Math.max(1, to.kit), lib.totalKits));
}

export function reduce(state: State, action: Action): Result {
  const ctx = new Ctx(state);
  const s = state;
  switch (action.type) {
    case "opened":
      ctx.set({ connectStatus: "Connected", waveLibNoticeShown: false });
      ctx.timer("poll", 1000, true);
      ctx.send("getDevStatus");
      ctx.send("getFwVersion");
      ctx.send("getLib");
      ctx.send("getWaveLib");
      break;
    case "errored":
      ctx.set({ connectStatus: "Error" });
      ctx.cancel("poll");
      break;
    case "closed":
      // Answers still awaited on the old socket will never come.
      for (const b of s.importBatches) finishBatch(ctx, b);
      // A replace cut short is finished once the list is read again after the reconnection.
      ctx.set({
        connectStatus: "Closed",
        pendingImports: [],
        deletesAwaited: 0,
        importBatches: [],
        replacing: s.replacing && { ...s.replacing, stage: "recover" },
        editing: null,
        changeReads: { sound: "idle", wave: "idle" },
      });
      ctx.cancel("poll");
      ctx.timer("reconnect", 1000);
      break;
    case "message":
      handleMessage(ctx, action.data);
      break;
    case "timer":
      switch (action.name) {
        case "poll":
          ctx.send("getDevStatus");
          break;
        case "reconnect":
          if (s.connectStatus === "Closed" && s.reconnects < reConnMax) {
            ctx.set({ reconnects: s.reconnects + 1, connectStatus: "Connect" });
            ctx.effects.push({ kind: "connect" });
          }
          break;
        case "cooldown":
          if (s.cooldown <= 1) {
            ctx.set({ cooldown: 0 });
            ctx.cancel("cooldown");
          } else ctx.set({ cooldown: s.cooldown - 1 });
          break;
        case "versionsAfterWipe":
        case "versionsAfterWipeDone":
          ctx.send("getFwVersion");
          break;
        case "saveTimeout":
          if (!s.saveAwaited) break;
          ctx.set({ saveAwaited: false });
          if (s.syncRequested) ctx.set({ syncRequested: false, progressShown: false });
          ctx.notice(saveTimeoutText, "error");
          break;
        case "writeStartTimeout": {
          const w = s.writeAwaited;
          if (!w) break;
          ctx.set({ writeAwaited: null, progressShown: false, confirm: w === "updateAllFw" ? null : s.confirm });
          ctx.notice(writeStartTimeoutText[w], "error");
          break;
        }
        case "nameError": {
          ctx.set({ nameError: null });
          // A rejected name typed in the field goes with its error: the field shows the name
          // the kit kept (a name being typed that the kit took stays as typed).
          const kept = s.kitNames[s.currentKit] ?? "";
          if (s.kitNameField.trim() !== kept) ctx.set({ kitNameField: kept });
          break;
        }
      }
      break;
    case "importFiles": {
      if (!ctx.connected) break;
      if (s.replacing) {
        ctx.notice(`Wait until ${displayName(s.replacing.fileName)} is replaced, then import again`, "warning");
        break;
      }
      const b = action.batch;
      const names = action.files.map((f) => f.fileName);
      if (b) {
        const batch: ImportBatch = { label: b.label, waiting: names, imported: 0, converted: b.converted, refused: b.refused, skipped: b.skipped };
        if (names.length === 0) finishBatch(ctx, batch);
        else ctx.set({ importBatches: [...s.importBatches, batch] });
      }
      if (names.length === 0) break;
      for (const f of action.files) ctx.send("waveImport", JSON.stringify({ fileName: f.fileName, data: f.base64 }));
      ctx.set({ waves: [...s.waves, ...names], pendingImports: [...s.pendingImports, ...names] });
      break;
    }
    case "editWave":
      if (!ctx.connected || !s.waves.includes(action.fileName)) break;
      ctx.send("getWaveFile", action.fileName);
      ctx.set({ editing: { fileName: action.fileName, data: null } });
      break;
    case "closeEdit":
      ctx.set({ editing: null });
      break;
    case "replaceWave": {
      ctx.set({ editing: null });
      const name = action.fileName;
      if (!ctx.connected || !s.waves.includes(name)) break;
      // One change of the library at a time: a replace's answers are told from other imports'
      // only by their order, and its restore of the kits must not be taken for the user's Save.
      const busy = s.replacing
        ? `${displayName(s.replacing.fileName)} is being replaced`
        : s.pendingImports.length > 0 || s.deletesAwaited > 0
          ? "imports or deletes are still on their way"
          : s.saveAwaited || s.syncRequested
            ? "the library is being saved"
            : null;
      if (busy) {
        ctx.notice(`${displayName(name)} was not changed: ${busy}; try again in a moment`, "warning");
        break;
      }
      ctx.send("waveDelete", name);
      ctx.set({ replacing: { fileName: name, stage: "delete", oldData: action.oldData, newData: action.newData, kits: s.otherLib ?? s.savedLib } });
      break;
    }
    case "notify":
      ctx.notice(action.text, action.severity);
      break;
    case "dismissNotice":
      ctx.set({ notices: s.notices.filter((n) => n.id !== action.id) });
      break;
    case "setSearch":
      ctx.set({ search: action.text });
      break;
    case "setSort":
      ctx.set({ sortBy: action.sortBy });
      break;
    case "selectWave":
      if (action.name === null || s.waves.includes(action.name)) ctx.set({ selectedWave: action.name });
      break;
    case "deleteWave": {
      if (!ctx.connected || !s.waves.includes(action.fileName)) break;
      const name = action.fileName;
      if (s.replacing) {
        ctx.notice(`Wait until ${displayName(s.replacing.fileName)} is replaced, then delete again`, "warning");
        break;
      }
      ctx.send("waveDelete", name);
      ctx.set({ deletesAwaited: s.deletesAwaited + 1 });
      const previews = { ...s.previews };
      delete previews[name];
      ctx.set({ waves: s.waves.filter((w) => w !== name), previews });
      removeWaves(ctx, (w) => w === name);
      break;
    }
    case "openEmpty":
      ctx.set({ confirm: "emptyFiles" });
      break;
    case "confirmEmpty":
      if (s.confirm !== "emptyFiles") break;
      ctx.set({ confirm: null });
      if (!ctx.connected) break;
      // The emptied library reads back without a sample list, which changes nothing: its size
      // is known to be 0.
      ctx.set({
        waves: [],
        previews: {},
        storageUsed: s.storageUsed === null ? null : 0,
        kitPads: mapPads(s, (p) => ({ ...withLayer(withLayer(p, "top", null), "bottom", null) })),
      });
      removeWaves(ctx, () => true);
      ctx.send("waveEmpty");
      break;
    case "closeConfirm":
      ctx.set({ confirm: null });
      break;
    case "placeWave":
      if (!s.waves.includes(action.fileName)) break;
      editPad(ctx, action.pad, (p) => withLayer(p, action.layer, action.fileName));
      break;
    case "clearLayer":
      editPad(ctx, action.pad, (p) => withLayer(p, action.layer, null));
      break;
    case "setOverlay": {
      const v = clampVelocity(action.value);
      editPad(ctx, action.pad, (p) => (action.layer === "top" ? { ...p, topOverlay: v } : { ...p, bottomOverlay: v }));
      break;
    }
    case "openVelocity":
      editPad(ctx, action.pad, (p) => ({ ...p, topEditing: action.layer === "top", bottomEditing: action.layer === "bottom" }));
      break;
    case "closeVelocity":
      editPad(ctx, action.pad, (p) => {
        const q = action.layer === "top" ? { ...p, topEditing: false } : { ...p, bottomEditing: false };
        if (action.text === null) return q;
        const n = Number.parseInt(action.text, 10);
        const v = clampVelocity(Number.isNaN(n) ? 0 : n);
        return action.layer === "top" ? { ...q, topOverlay: v } : { ...q, bottomOverlay: v };
      });
      break;
    case "prevKit":
      showKit(ctx, s.currentKit > 1 ? s.currentKit - 1 : s.totalKits);
      break;
    case "nextKit":
      showKit(ctx, s.currentKit < s.totalKits ? s.currentKit + 1 : 1);
      break;
    case "addKit": {
      if (s.totalKits >= MAX_KITS) break;
      const n = s.totalKits + 1;
      const name = newKitName(n, kitNameList(s));
      ctx.set({
        totalKits: n,
        kitPads: { ...s.kitPads, [n]: emptyPads() },
        kitNames: { ...s.kitNames, [n]: name },
      });
      showKit(ctx, n);
      break;
    }
    case "removeKit": {
      if (s.totalKits <= 1) break;
      const kitPads: Record<number, Pad[]> = {};
      const kitNames: Record<number, string> = {};
      let n = 0;
      for (let k = 1; k <= s.totalKits; k++) {
        if (k === s.currentKit) continue;
        n++;
        kitPads[n] = s.kitPads[k] ?? emptyPads();
        kitNames[n] = s.kitNames[k] ? s.kitNames[k] : `Kit ${n}`;
      }
      ctx.set({ kitPads, kitNames, totalKits: n });
      showKit(ctx, Math.max(1, s.currentKit - 1));
      break;
    }
    case "typeKitName": {
      const check = checkKitName(action.text, kitNameList(s, s.currentKit));
      ctx.set({ kitNameField: check.field });
      if (check.error !== null) {
        ctx.set({ nameError: check.error });
        ctx.timer("nameError", 2000);
      } else {
        ctx.set({ kitNames: { ...s.kitNames, [s.currentKit]: check.name } });
      }
      break;
    }
    case "kitNameDone":
      ctx.set({ kitNameField: s.kitNames[s.currentKit] ?? "" });
      // The name typed is one step, however many keys it took.
      closeEdit(ctx);
      break;
    case "save":
      // Over another window's change the Save asks first.
      if (ctx.connected && (s.keepMine || s.otherLib !== null)) ctx.set({ replaceAsk: "save" });
      else if (!startSave(ctx)) ctx.notice("Not connected: the library was not saved", "error");
      break;
    case "confirmReplace":
      if (!s.replaceAsk) break;
      ctx.set({ replaceAsk: false });
      if (s.replaceAsk === "sync") startSync(ctx);
      else if (!startSave(ctx)) ctx.notice("Not connected: the library was not saved", "error");
      break;
    case "cancelReplace":
      ctx.set({ replaceAsk: false });
      break;
    case "reloadOther":
      if (s.otherLib) takeLib(ctx, s.otherLib);
      break;
    case "keepMine":
      if (s.otherLib) ctx.set({ otherLib: null, keepMine: true });
      break;
    case "retryConnect":
      // A new round of attempts, the first at once.
      if (s.connectStatus !== "Closed" || s.reconnects < reConnMax) break;
      ctx.set({ reconnects: 0, connectStatus: "Connect" });
      ctx.effects.push({ kind: "connect" });
      break;
    case "sync":
      if (s.deviceMode !== "download" || s.syncRequested || !ctx.connected) break;
      // A sync saves first, so over another window's change it asks as Save does.
      if (s.keepMine || s.otherLib !== null) ctx.set({ replaceAsk: "sync" });
      else startSync(ctx);
      break;
    case "firmwareUpdate":
      if (s.deviceMode === "download" && firmwareOutdated(s.versions)) ctx.set({ confirm: "updateFirmware" });
      break;
    case "confirmFirmware":
      if (s.confirm !== "updateFirmware" || s.writeAwaited) break;
      startWrite(ctx, "updateAllFw");
      break;
    case "upToDateClick": {
      if (s.deviceMode !== "download" || firmwareOutdated(s.versions)) break;
      const fresh = s.wipeClicks === 0 || action.now - s.wipeFirstClick > wipeWindowMs;
      const clicks = fresh ? 1 : s.wipeClicks + 1;
      const first = fresh ? action.now : s.wipeFirstClick;
      if (clicks >= wipeRequired) ctx.set({ wipeOpen: true, wipeClicks: 0, wipeFirstClick: 0 });
      else ctx.set({ wipeClicks: clicks, wipeFirstClick: first });
      break;
    }
    case "wipeOk":
      if (!s.wipeOpen) break;
      ctx.set({ wipeOpen: false });
      ctx.send("wipeFwVersions");
      ctx.timer("versionsAfterWipe", 5000);
      break;
    case "wipeCancel":
      ctx.set({ wipeOpen: false });
      break;
    case "flipMode":
      if (s.cooldown > 0) break;
      ctx.send("setDeviceMode", action.on ? "download" : "normal");
      ctx.set({ cooldown: cooldownSeconds });
      ctx.timer("cooldown", 1000, true);
      break;
    case "switchToNormal":
      ctx.set({ modeSwitchOpen: false });
      ctx.send("setDeviceMode", "normal");
      break;
    case "stayInDownload":
      ctx.set({ modeSwitchOpen: false });
      break;
    case "closeError":
      ctx.set({ errorDialog: null });
      break;
    case "audition": {
      const a = s.audition;
      if (a) ctx.effects.push({ kind: "stopAudio" });
      if (a && a.fileName === action.fileName) {
        ctx.set({ audition: null });
        break;
      }
      if (!ctx.connected) {
        ctx.set({ audition: null });
        break;
      }
      ctx.send("getWaveFile", action.fileName);
      ctx.set({ audition: { fileName: action.fileName, playing: false } });
      break;
    }
    case "auditionEnded":
      if (s.audition?.fileName === action.fileName) ctx.set({ audition: null });
      break;
    case "undo": {
      const r = undo(s.history, libOf(s));
      if (r) restore(ctx, r);
      break;
    }
    case "redo": {
      const r = redo(s.history, libOf(s));
      if (r) restore(ctx, r);
      break;
    }
    case "editDone":
      closeEdit(ctx);
      break;
    case "duplicateKit": {
      if (s.totalKits >= MAX_KITS) break;
      const name = duplicateName(s.kitNames[s.currentKit] ?? "", kitNameList(s), s.totalKits + 1);
      ctx.set(withDuplicate(s, s.currentKit, name));
      showKit(ctx, s.currentKit + 1);
      break;
    }
    case "clearKit":
      // A cleared kit is a new kit's pads under the kit's own name.
      ctx.set({ kitPads: { ...s.kitPads, [s.currentKit]: emptyPads() } });
      break;
    case "moveKit": {
      const to = s.currentKit + action.by;
      if (to < 1 || to > s.totalKits) break;
      ctx.set(withSwapped(s, s.currentKit, to));
      showKit(ctx, to);
      break;
    }
    case "copyPad": {
      const pad = s.kitPads[s.currentKit]?.find((p) => p.id === action.pad);
      if (pad) ctx.set({ padClipboard: { pad: padLayers(pad), kit: s.currentKit } });
      break;
    }
    case "pastePad": {
      const clip = s.padClipboard;
      if (clip) editPad(ctx, action.pad, (p) => pastedPad(clip.pad, p.id));
      break;
    }
    case "askRemoveUnused": {
      const names = unusedWaves(s);
      if (names.length === 0) ctx.notice(noneUnusedText, "info");
      else ctx.set({ removeUnusedAsk: names });
      break;
    }
    case "confirmRemoveUnused": {
      const asked = s.removeUnusedAsk;
      if (!asked) break;
      ctx.set({ removeUnusedAsk: null });
      if (!ctx.connected) break;
      if (s.replacing) {
        ctx.notice(`Wait until ${displayName(s.replacing.fileName)} is replaced, then remove the unused samples again`, "warning");
        break;
      }
      // Only what is still listed and still unused: the list was read when the question opened.
      const unused = new Set(unusedWaves(s));
      const names = asked.filter((n) => unused.has(n));
      if (names.length === 0) break;
      for (const n of names) ctx.send("waveDelete", n);
      const gone = new Set(names);
      const previews = { ...s.previews };
      for (const n of names) delete previews[n];
      ctx.set({ waves: s.waves.filter((w) => !gone.has(w)), previews, deletesAwaited: s.deletesAwaited + names.length });
      removeWaves(ctx, (w) => gone.has(w));
      break;
    }
    case "cancelRemoveUnused":
      ctx.set({ removeUnusedAsk: null });
      break;
  }
  // An edit of the library is a step to take back; one that changed nothing is none.
  const key = editKey(state, action);
  if (key !== undefined && !sameEdit(libOf(state), libOf(ctx.s))) {
    ctx.set({ history: record(ctx.s.history, libOf(state), state.currentKit, ctx.s.currentKit, key) });
  }
  // A sample no longer listed (deleted, emptied, refused, gone from the service's list) is no
  // longer selected.
  const after = ctx.s;
  if (after.selectedWave !== null && after.waves !== state.waves && !after.waves.includes(after.selectedWave)) {
    ctx.set({ selectedWave: null });
  }
  return { state: ctx.s, effects: ctx.effects };
}
