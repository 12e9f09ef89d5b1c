// The sound library's JSON form as the service stores it, both ways.
import { type Pad, type State, type WaveDetails, emptyPad, keyValues, PADS_PER_KIT, clampVelocity } from "./model";

type Lib = Pick<State, "kitPads" | "kitNames" | "totalKits">;

// The "libSave" payload: every kit with 16 pads, every pad with exactly two layers, top first.
// An empty layer is sent with its name "" and velocity bounds 0, whatever its slider shows.
export function libSaveJson(s: Lib): string {
  const kits = [];
  for (let k = 1; k <= s.totalKits; k++) {
    const pads = (s.kitPads[k] ?? []).map((pad, i) => ({
      keyValue: keyValues[i],
      Samples: [
        { name: pad.topWave ?? "", velLow: 0, velHi: pad.topWave ? pad.topOverlay : 0, loop: pad.topLoopEnabled },
        {
          name: pad.bottomWave ?? "",
          velLow: pad.bottomWave ? pad.bottomOverlay : 0,
          velHi: 127,
          loop: pad.bottomLoopEnabled,
        },
      ],
    }));
    kits.push({ name: s.kitNames[k] ?? "", pads });
  }
  return JSON.stringify({ name: "NewLib", version: "1.0", kits });
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Keys are matched regardless of case, as the service writes and reads them.
function field(o: Record<string, unknown>, key: string): unknown {
  if (key in o) return o[key];
  const lower = key.toLowerCase();
  for (const k of Object.keys(o)) if (k.toLowerCase() === lower) return o[k];
  return undefined;
}

// A value of the wrong type makes the whole message malformed.
const BAD = Symbol("bad");
type Bad = typeof BAD;

function optString(v: unknown): string | undefined | Bad {
  if (v === undefined || v === null) return undefined;
  return typeof v === "string" ? v : BAD;
}

function optNumber(v: unknown): number | undefined | Bad {
  if (v === undefined || v === null) return undefined;
  return typeof v === "number" && Number.isFinite(v) ? v : BAD;
}

function optBool(v: unknown): boolean | undefined | Bad {
  if (v === undefined || v === null) return undefined;
  return typeof v === "boolean" ? v : BAD;
}

function optList(v: unknown): unknown[] | undefined | Bad {
  if (v === undefined || v === null) return undefined;
  return Array.isArray(v) ? v : BAD;
}

interface LayerRead {
  name: string;
  velLow: number;
  velHi: number;
  loop: boolean;
}

function readLayer(v: unknown): LayerRead | null {
  if (!isObject(v)) return null;
  const name = optString(field(v, "name"));
  const velLow = optNumber(field(v, "velLow"));
  const velHi = optNumber(field(v, "velHi"));
  const loop = optBool(field(v, "loop"));
  if (name === BAD || velLow === BAD || velHi === BAD || loop === BAD) return null;
  return { name: name ?? "", velLow: velLow ?? 0, velHi: velHi ?? 0, loop: loop ?? false };
}

export interface LibRead {
  kitPads: Record<number, Pad[]>;
  kitNames: Record<number, string>;
  totalKits: number;
}

// The payload's JSON object; null when it is not valid JSON or not an object.
function parseObject(payload: string): Record<string, unknown> | null {
  try {
    const doc: unknown = JSON.parse(payload);
    return isObject(doc) ? doc : null;
  } catch {
    return null;
  }
}

// Reads a "getLib" payload; null when it is not a library. A library without kits reads as one
// empty kit, since the page always shows a kit.
export function readLib(payload: string): LibRead | null {
  const doc = parseObject(payload);
  if (!doc) return null;
  const kits = optList(field(doc, "kits"));
  if (kits === BAD) return null;
  const out: LibRead = { kitPads: {}, kitNames: {}, totalKits: 0 };
  for (const [ki, kit] of (kits ?? []).entries()) {
    if (!isObject(kit)) return null;
    const name = optString(field(kit, "name"));
    const pads = optList(field(kit, "pads"));
    if (name === BAD || pads === BAD) return null;
    const read: Pad[] = [];
    for (let i = 0; i < PADS_PER_KIT; i++) {
      const pad = emptyPad(i + 1);
      const src = pads?.[i];
      if (src !== undefined && src !== null) {
        if (!isObject(src)) return null;
        const samples = optList(field(src, "Samples"));
        if (samples === BAD) return null;
        const top = samples?.[0] === undefined ? null : readLayer(samples[0]);
        const bottom = samples?.[1] === undefined ? null : readLayer(samples[1]);
        if ((samples?.[0] !== undefined && !top) || (samples?.[1] !== undefined && !bottom)) return null;
        if (top) {
          pad.topWave = top.name === "" ? null : top.name;
          pad.topOverlay = clampVelocity(top.velHi);
          pad.topLoopEnabled = top.loop;
        }
        if (bottom) {
          pad.bottomWave = bottom.name === "" ? null : bottom.name;
          pad.bottomOverlay = clampVelocity(bottom.velLow);
          pad.bottomLoopEnabled = bottom.loop;
        }
      }
      read.push(pad);
    }
    out.kitPads[ki + 1] = read;
    out.kitNames[ki + 1] = name ?? "";
  }
  out.totalKits = kits?.length ?? 0;
  if (out.totalKits === 0) {
    out.kitPads[1] = Array.from({ length: PADS_PER_KIT }, (_, i) => emptyPad(i + 1));
    out.kitNames[1] = "Kit 1";
    out.totalKits = 1;
  }
  return out;
}

export interface WaveLibRead {
  names: string[];
  previews: Record<string, number[]>;
  details: Record<string, WaveDetails>;
  used: number; // bytes
  total: number; // bytes
}

// Reads a "getWaveLib" payload: null when malformed, "unchanged" when its sample list is null.
export function readWaveLib(payload: string): WaveLibRead | "unchanged" | null {
  const doc = parseObject(payload);
  if (!doc) return null;
  const samples = field(doc, "WaveSamples");
  if (samples === null || samples === undefined) return "unchanged";
  if (!Array.isArray(samples)) return null;
  const size = optNumber(field(doc, "Size"));
  const maxSize = optNumber(field(doc, "MaxSize"));
  if (size === BAD || maxSize === BAD) return null;
  const names: string[] = [];
  const previews: Record<string, number[]> = {};
  const details: Record<string, WaveDetails> = {};
  for (const s of samples) {
    if (!isObject(s)) return null;
    const name = optString(field(s, "FileName"));
    const preview = optList(field(s, "Preview"));
    const length = optNumber(field(s, "Length"));
    const loopEnd = optNumber(field(s, "LoopEnd"));
    const rate = optNumber(field(s, "SampleRate"));
    if (name === BAD || preview === BAD || length === BAD || loopEnd === BAD || rate === BAD) return null;
    if (preview && preview.some((v) => typeof v !== "number")) return null;
    const n = name ?? "";
    names.push(n);
    // The first entry of a name is the one the service reads.
    if (!(n in previews) && preview) previews[n] = preview as number[];
    // LoopEnd is the sample's own data size; Length adds the fill to whole blocks.
    if (!(n in details)) details[n] = { bytes: length ?? 0, dataBytes: loopEnd ?? length ?? 0, rate: rate ?? 0 };
  }
  return { names, previews, details, used: size ?? 0, total: maxSize ?? 0 };
}

// Whether the page holds edits that the service has not stored: its library differs from the one
// last read or saved. A page that has read none yet has nothing of its own.
export function hasUnsavedEdits(s: Lib & { savedLib: Lib | null }): boolean {
  return s.savedLib !== null && libSaveJson(s) !== libSaveJson(s.savedLib);
}

export function sameLib(a: Lib, b: Lib): boolean {
  return libSaveJson(a) === libSaveJson(b);
}
