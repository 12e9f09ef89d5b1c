// Whole-kit and whole-pad edits, and which pads use each sample.
import { type LibShape, type Pad, type State, emptyPads, maxNameLength, newKitName, padLabel } from "./model";

// A copy's name: the kit's own name followed by " 2", or " 3" and on when that is taken (letter
// case ignored), shortened so that the whole stays within the kit-name rules. A name those rules
// would not take (from another tool's library) is first put in their form; an empty one gives
// the name of a new kit `n`.
export function duplicateName(source: string, names: string[], n: number): string {
  const base = source.replace(/[^A-Za-z0-9]/g, " ").trim();
  if (base === "") return newKitName(n, names);
  const taken = new Set(names.map((x) => x.toLowerCase()));
  for (let i = 2; ; i++) {
    const suffix = ` ${i}`;
    const candidate = base.slice(0, maxNameLength - suffix.length).trimEnd() + suffix;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

// Pads hold their layers only; which field is open stays with the pad on screen.
export function padLayers(p: Pad): Pad {
  return p.topEditing || p.bottomEditing ? { ...p, topEditing: false, bottomEditing: false } : p;
}

// The kit `kit` copied into the place after it; the kits after it move up by one.
export function withDuplicate(lib: LibShape, kit: number, name: string): LibShape {
  const kitPads: Record<number, Pad[]> = {};
  const kitNames: Record<number, string> = {};
  for (let k = 1; k <= lib.totalKits; k++) {
    const to = k > kit ? k + 1 : k;
    kitPads[to] = lib.kitPads[k] ?? emptyPads();
    kitNames[to] = lib.kitNames[k] ?? "";
  }
  kitPads[kit + 1] = (lib.kitPads[kit] ?? emptyPads()).map(padLayers);
  kitNames[kit + 1] = name;
  return { kitPads, kitNames, totalKits: lib.totalKits + 1 };
}

// Kits `a` and `b` change places.
export function withSwapped(lib: LibShape, a: number, b: number): LibShape {
  return {
    kitPads: { ...lib.kitPads, [a]: lib.kitPads[b], [b]: lib.kitPads[a] },
    kitNames: { ...lib.kitNames, [a]: lib.kitNames[b], [b]: lib.kitNames[a] },
    totalKits: lib.totalKits,
  };
}

// A copied pad's layers put on pad `id`: both samples, their bounds and loop flags.
export function pastedPad(copied: Pad, id: number): Pad {
  return { ...copied, id, topEditing: false, bottomEditing: false };
}

export interface PadPlace {
  kit: number;
  pad: number;
}

// Each sample's pads over every kit, in kit and pad order; a pad whose two layers both hold the
// sample counts once.
export function waveUsage(lib: LibShape): Map<string, PadPlace[]> {
  const out = new Map<string, PadPlace[]>();
  const add = (name: string, kit: number, pad: number) => {
    const list = out.get(name);
    if (!list) out.set(name, [{ kit, pad }]);
    else if (list[list.length - 1].kit !== kit || list[list.length - 1].pad !== pad) list.push({ kit, pad });
  };
  for (let k = 1; k <= lib.totalKits; k++) {
    for (const p of lib.kitPads[k] ?? []) {
      if (p.topWave !== null) add(p.topWave, k, p.id);
      if (p.bottomWave !== null) add(p.bottomWave, k, p.id);
    }
  }
  return out;
}

// "Kit 1: Pad 2, Ex 1; Kit 3: Pad 5".
export function placesText(places: PadPlace[]): string {
  const byKit = new Map<number, string[]>();
  for (const { kit, pad } of places) byKit.set(kit, [...(byKit.get(kit) ?? []), padLabel(pad)]);
  return [...byKit].map(([kit, pads]) => `Kit ${kit}: ${pads.join(", ")}`).join("; ");
}

// Listed samples that no pad of any kit uses, in list order. Imports still on their way are
// left out: their answers have not come yet.
export function unusedWaves(s: Pick<State, "kitPads" | "kitNames" | "totalKits" | "waves" | "pendingImports">): string[] {
  const used = waveUsage(s);
  const pending = new Set(s.pendingImports);
  return s.waves.filter((w) => !used.has(w) && !pending.has(w));
}
