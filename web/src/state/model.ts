// The page's state: the library as the user edits it, the wave list, the device, the connection
// and the little screen state that the flows need. Everything here is plain data.
import { type History, emptyHistory } from "./history";

export const MAX_KITS = 50;
export const PADS_PER_KIT = 16;
export const reConnMax = 50;
export const wipeRequired = 10;
export const wipeWindowMs = 5000;
export const MB = 1_048_576;
// The most sample data the service lets imports leave in the library (its refusals say so), and
// so the most one sample holds. The module itself holds more: that is the wave list's MaxSize.
export const importLimitBytes = 20_000_000;
// Notices shown at once; a further one pushes out the oldest.
export const maxNotices = 3;
export const maxNameLength = 13;

// MIDI note of each pad position, in pad order (the service keeps the same table).
export const keyValues = [49, 48, 45, 51, 36, 38, 43, 42, 44, 46, 55, 40, 37, 53, 57, 59] as const;

export type ConnectStatus = "Connect" | "Connected" | "Error" | "Closed";
export type DeviceMode = "normal" | "download" | "unknown";
export type Layer = "top" | "bottom";

export interface Pad {
  id: number;
  topWave: string | null;
  bottomWave: string | null;
  topOverlay: number;
  bottomOverlay: number;
  topLoopEnabled: boolean;
  bottomLoopEnabled: boolean;
  topEditing: boolean;
  bottomEditing: boolean;
}

export interface Versions {
  serialNum: string;
  fwVer: number;
  slibVer: number;
  mlibVer: number;
  exSlibVer: number;
  exSdataVer: number;
  remoteFwVer: number;
  remoteSlibVer: number;
  remoteMlibVer: number;
  remoteExSlibVer: number;
  remoteExSdataVer: number;
}

export interface Notice {
  id: number;
  text: string;
  // Further lines listed under the text (what a folder's import refused).
  lines?: string[];
  severity: "info" | "warning" | "error";
  // The service's own words, where the text above puts them plainly.
  detail?: string;
  // Notices of one group (by default, of one text) arriving while one is shown merge into it.
  group: string;
  count: number;
}

export type ConfirmKind = "emptyFiles" | "updateFirmware" | null;

export interface WaveDetails {
  bytes: number; // held in the library, with its fill to whole blocks
  dataBytes: number; // the sample's own data
  rate: number;
}

export const waveSorts = ["library", "name", "nameDesc", "length", "lengthDesc", "size", "sizeDesc"] as const;
export type WaveSort = (typeof waveSorts)[number];
export const waveSortLabels: Record<WaveSort, string> = {
  library: "Library order",
  name: "Name A-Z",
  nameDesc: "Name Z-A",
  length: "Shortest first",
  lengthDesc: "Longest first",
  size: "Smallest first",
  sizeDesc: "Largest first",
};

export interface ImportBatch {
  label: string;
  // Names still awaiting their answers, in the order sent.
  waiting: string[];
  imported: number;
  converted: number;
  // "name: why" of each file refused, by the page or by the service.
  refused: string[];
  skipped: number;
}

export interface Replacing {
  fileName: string;
  // "recover": the connection closed midway; the next list says whether the old one must go back.
  stage: "delete" | "import" | "putBack" | "recover";
  oldData: string;
  newData: string;
  // The kits the service held before the delete cleared the sample's layers.
  kits: LibShape | null;
  // The service's refusal of the edited sample, once it came.
  refusal?: string;
}

export interface Audition {
  fileName: string;
  playing: boolean; // false while the sample is being fetched
}

// The library's edited part: what "libSave" sends and "getLib" gives.
export type LibShape = Pick<State, "kitPads" | "kitNames" | "totalKits">;

// What a sync will write, as the service tells it before it writes anything: the image when it
// differs from the module's, the data blocks that differ of those compared, about how long.
export interface SyncPlan {
  image: boolean;
  blocks: number;
  totalBlocks: number;
  seconds: number;
}

export interface State {
  connectStatus: ConnectStatus;
  reconnects: number;

  kitPads: Record<number, Pad[]>;
  kitNames: Record<number, string>;
  currentKit: number;
  totalKits: number;
  syncRequested: boolean;
  saveAwaited: boolean;
  // A long device write sent and not yet answered at all.
  writeAwaited: "userLibSync" | "updateAllFw" | null;

  waves: string[];
  previews: Record<string, number[]>;
  // Length, rate and size of each listed sample, as the service last listed them.
  details: Record<string, WaveDetails>;
  search: string;
  sortBy: WaveSort;
  // The sample selected in the wave list, to place or delete from the keyboard.
  selectedWave: string | null;
  // Bytes of sample data held, and the module's capacity (the list's Size and MaxSize).
  storageUsed: number | null;
  storageTotal: number | null;
  // Names sent with "waveImport" whose answers have not come yet, oldest first.
  pendingImports: string[];
  // Imports told as one notice when their last answer is in (a dropped folder), oldest first.
  importBatches: ImportBatch[];
  // "waveDelete" answers still to come.
  deletesAwaited: number;
  // A library sample opened for editing: its WAV file (Base64) once the service has sent it.
  editing: { fileName: string; data: string | null } | null;
  // An edited sample replacing the old one under its name: deleted, then the new one imported;
  // a refused import puts the old bytes back.
  replacing: Replacing | null;
  // The service's word on why the wave library takes no changes was shown on this connection.
  waveLibNoticeShown: boolean;

  deviceMode: DeviceMode;
  deviceStat: string;
  deviceModel: string;
  versions: Versions;

  progress: string;
  progressShown: boolean;
  // The running sync's plan and the seconds left as the service last told them (null: not told).
  syncPlan: SyncPlan | null;
  syncSecondsLeft: number | null;
  cooldown: number; // seconds left of the mode-switch cooldown, 0 when none runs

  kitNameField: string;
  nameError: string | null;
  confirm: ConfirmKind;
  wipeOpen: boolean;
  modeSwitchOpen: boolean;
  wipeClicks: number;
  wipeFirstClick: number;
  errorDialog: string | null;
  notices: Notice[];
  nextNoticeId: number;
  audition: Audition | null;

  // The library as the service last gave or took it (null before its first answer); the page's
  // unsaved edits are what differs from it.
  savedLib: LibShape | null;
  // What the Save awaiting its answer sent.
  saveSent: LibShape | null;
  // A library changed in another window, held while this page has unsaved edits of its own.
  otherLib: LibShape | null;
  // The user kept their edits over another window's change: the next Save asks first.
  keepMine: boolean;
  // Which write waits for the user's word before it replaces another window's change.
  replaceAsk: false | "save" | "sync";

  // Undo and redo of the library's edits, kept until the page is loaded again.
  history: History;
  // The pad last copied (its layers), and where from.
  padClipboard: { pad: Pad; kit: number } | null;
  // The samples "Remove unused" asks about, while it asks.
  removeUnusedAsk: string[] | null;
  // The reads that other windows' changes asked for, per library: one at a time, and one more
  // when changes came while it was on its way.
  changeReads: { sound: ChangeRead; wave: ChangeRead };
}

export type ChangeRead = "idle" | "awaited" | "again";

export function emptyPad(id: number): Pad {
  return {
    id,
    topWave: null,
    bottomWave: null,
    topOverlay: 127,
    bottomOverlay: 0,
    topLoopEnabled: false,
    bottomLoopEnabled: false,
    topEditing: false,
    bottomEditing: false,
  };
}

export function emptyPads(): Pad[] {
  return Array.from({ length: PADS_PER_KIT }, (_, i) => emptyPad(i + 1));
}

export const zeroVersions: Versions = {
  serialNum: "",
  fwVer: 0,
  slibVer: 0,
  mlibVer: 0,
  exSlibVer: 0,
  exSdataVer: 0,
  remoteFwVer: 0,
  remoteSlibVer: 0,
  remoteMlibVer: 0,
  remoteExSlibVer: 0,
  remoteExSdataVer: 0,
};

export function initialState(): State {
  return {
    connectStatus: "Connect",
    reconnects: 0,
    kitPads: { 1: emptyPads() },
    kitNames: { 1: "Kit 1" },
    currentKit: 1,
    totalKits: 1,
    syncRequested: false,
    saveAwaited: false,
    writeAwaited: null,
    waves: [],
    previews: {},
    details: {},
    search: "",
    sortBy: "library",
    selectedWave: null,
    storageUsed: null,
    storageTotal: null,
    pendingImports: [],
    importBatches: [],
    deletesAwaited: 0,
    editing: null,
    replacing: null,
    waveLibNoticeShown: false,
    deviceMode: "normal",
    deviceStat: "",
    deviceModel: "",
    versions: zeroVersions,
    progress: "",
    progressShown: false,
    syncPlan: null,
    syncSecondsLeft: null,
    cooldown: 0,
    kitNameField: "Kit 1",
    nameError: null,
    confirm: null,
    wipeOpen: false,
    modeSwitchOpen: false,
    wipeClicks: 0,
    wipeFirstClick: 0,
    errorDialog: null,
    notices: [],
    nextNoticeId: 1,
    audition: null,
    savedLib: null,
    saveSent: null,
    otherLib: null,
    keepMine: false,
    replaceAsk: false,
    history: emptyHistory,
    padClipboard: null,
    removeUnusedAsk: null,
    changeReads: { sound: "idle", wave: "idle" },
  };
}

// 65,801 (0x00010109) shows as 1.1.9.
export function versionText(v: number): string {
  const u = v >>> 0;
  return `${u >>> 16}.${(u >>> 8) & 0xff}.${u & 0xff}`;
}

export function toMB(bytes: number): number {
  return Math.ceil(bytes / MB);
}

// Megabytes with one decimal, as storage and refusals show them: 18,454,528 bytes read "17.6".
export function mbText(bytes: number): string {
  return (bytes / MB).toFixed(1);
}

// The percentage shown for a progress text: a whole number held to 0..100; no number counts as 0.
export function progressPercent(text: string): number {
  const t = text.trim();
  if (!/^[+-]?\d+(\.\d+)?$/.test(t)) return 0;
  const n = Math.trunc(Number(t));
  return Math.min(100, Math.max(0, n));
}

// A duration for "about ...": seconds under a minute and a half, whole minutes beyond.
export function durationText(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  return s < 90 ? `${s} s` : `${Math.round(s / 60)} min`;
}

// "nothing to write", or what goes and about how long: "image and 4 of 153 blocks, about 6 s".
export function syncPlanText(p: SyncPlan): string {
  const parts: string[] = [];
  if (p.image) parts.push("image");
  if (p.blocks > 0) parts.push(`${p.blocks} of ${p.totalBlocks} ${p.totalBlocks === 1 ? "block" : "blocks"}`);
  if (parts.length === 0) return "nothing to write";
  return `${parts.join(" and ")}, about ${durationText(p.seconds)}`;
}

// The time left while a sync writes; nothing once none is left.
export function timeLeftText(seconds: number | null): string {
  return seconds === null || seconds <= 0 ? "" : `about ${durationText(seconds)} left`;
}

export function clampVelocity(v: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.min(127, Math.max(0, Math.round(v)));
}

// The name shown in lists and on pads: the file name without a final ".wav" in any case.
export function displayName(fileName: string): string {
  return fileName.replace(/\.wav$/i, "");
}

export function filteredWaves(s: Pick<State, "waves" | "search">): string[] {
  if (s.search.trim() === "") return s.waves;
  const needle = s.search.toLowerCase();
  return s.waves.filter((w) => w.toLowerCase().includes(needle));
}

const remotePairs: [keyof Versions, keyof Versions][] = [
  ["fwVer", "remoteFwVer"],
  ["slibVer", "remoteSlibVer"],
  ["mlibVer", "remoteMlibVer"],
  ["exSlibVer", "remoteExSlibVer"],
  ["exSdataVer", "remoteExSdataVer"],
];

// Any published version newer than the device's own of the same component.
export function firmwareOutdated(v: Versions): boolean {
  return remotePairs.some(([dev, remote]) => (v[remote] as number) >>> 0 > (v[dev] as number) >>> 0);
}

export function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

export function padLabel(id: number): string {
  return id <= 9 ? `Pad ${id}` : `Ex ${id - 9}`;
}

export const nameErrors = {
  empty: 'The file name cannot contain spaces and any of the following characters: /:*?"<>',
  tooLong: "Max Length 13 characters!",
  exists: "The kit name is existed, please rename it.",
} as const;

export type NameCheck = { field: string; name: string; error: null } | { field: string; name: null; error: string };

// Kit-name rule: anything but letters and digits becomes a space, both ends are trimmed, then
// the length and the other kits' names (case ignored) are checked. The field keeps a trailing
// space while the user types, so that a word can follow it.
export function checkKitName(typed: string, otherNames: string[]): NameCheck {
  const replaced = typed.replace(/[^A-Za-z0-9]/g, " ");
  const name = replaced.trim();
  const field = replaced.replace(/^ +/, "").replace(/ +$/, name === "" ? "" : " ");
  if (name === "") return { field, name: null, error: nameErrors.empty };
  if (name.length > maxNameLength) return { field, name: null, error: nameErrors.tooLong };
  const lower = name.toLowerCase();
  if (otherNames.some((n) => n.toLowerCase() === lower)) return { field, name: null, error: nameErrors.exists };
  return { field, name, error: null };
}

// The name of a new kit number n: "Kit n", or that followed by " 1", " 2", ... when taken.
export function newKitName(n: number, names: string[]): string {
  const taken = new Set(names.map((x) => x.toLowerCase()));
  const base = `Kit ${n}`;
  if (!taken.has(base.toLowerCase())) return base;
  for (let i = 1; ; i++) {
    const candidate = `${base} ${i}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

export function kitNameList(s: Pick<State, "kitNames" | "totalKits">, except?: number): string[] {
  const out: string[] = [];
  for (let k = 1; k <= s.totalKits; k++) if (k !== except) out.push(s.kitNames[k] ?? "");
  return out;
}

// Seconds of sound: the module plays its samples as 16-bit mono, which is what the page sends.
export function waveSeconds(d: WaveDetails): number | null {
  return d.rate > 0 ? d.dataBytes / 2 / d.rate : null;
}

export function secondsText(s: number): string {
  return `${s < 10 ? s.toFixed(2) : s.toFixed(1)} s`;
}

export function rateText(hz: number): string {
  return `${Number((hz / 1000).toFixed(3))} kHz`;
}

export function sizeText(bytes: number): string {
  return bytes < MB ? `${Math.ceil(bytes / 1024)} KB` : `${mbText(bytes)} MB`;
}

// "1.25 s · 44.1 kHz · 108 KB"; null for a sample the service has not listed yet.
export function detailsText(d: WaveDetails | undefined): string | null {
  if (!d) return null;
  const secs = waveSeconds(d);
  const parts = secs === null ? [] : [secondsText(secs)];
  if (d.rate > 0) parts.push(rateText(d.rate));
  parts.push(sizeText(d.bytes));
  return parts.join(" · ");
}

const nameOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// The rows in the chosen order; equal ones (and samples not listed yet, which go last) keep the
// library's order.
export function sortedWaves(s: Pick<State, "waves" | "search" | "details" | "sortBy">): string[] {
  const shown = filteredWaves(s);
  if (s.sortBy === "library") return shown;
  const desc = s.sortBy.endsWith("Desc") ? -1 : 1;
  const key = s.sortBy.replace("Desc", "") as "name" | "length" | "size";
  const value = (w: string): number | null => {
    const d = s.details[w];
    if (!d) return null;
    return key === "length" ? waveSeconds(d) : d.bytes;
  };
  const at = new Map(shown.map((w, i) => [w, i]));
  return [...shown].sort((a, b) => {
    let c = 0;
    if (key === "name") c = desc * nameOrder.compare(displayName(a), displayName(b));
    else {
      const va = value(a);
      const vb = value(b);
      if (va === null || vb === null) c = va === null ? (vb === null ? 0 : 1) : -1;
      else c = desc * (va - vb);
    }
    return c !== 0 ? c : at.get(a)! - at.get(b)!;
  });
}
