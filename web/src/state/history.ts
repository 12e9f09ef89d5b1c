// Undo and redo of the page's library edits. A step keeps the whole library as it was before
// the edit: the records are never changed in place, so a step shares every kit and pad that the
// edit left alone, and a few hundred steps cost little. Nothing here reaches the service; an
// undone edit is an unsaved edit like any other until Save.
import type { LibShape, Pad } from "./model";

// The steps kept; the oldest go first.
export const undoLimit = 200;

export interface Step {
  lib: LibShape;
  // The kit to show when the step is taken back, and the one shown after it (where the edit
  // was made), so that undo and redo both show what they change.
  kit: number;
  other: number;
}

export interface History {
  past: Step[];
  future: Step[];
  // The edit still going on (a slider drag, a name being typed): its further changes join the
  // last step instead of making new ones.
  open: string | null;
}

export const emptyHistory: History = { past: [], future: [], open: null };

function samePad(a: Pad, b: Pad): boolean {
  return (
    a === b ||
    (a.id === b.id &&
      a.topWave === b.topWave &&
      a.bottomWave === b.bottomWave &&
      a.topOverlay === b.topOverlay &&
      a.bottomOverlay === b.bottomOverlay &&
      a.topLoopEnabled === b.topLoopEnabled &&
      a.bottomLoopEnabled === b.bottomLoopEnabled)
  );
}

// Whether two libraries hold the same kits, names and layers; which velocity field is open does
// not count.
export function sameEdit(a: LibShape, b: LibShape): boolean {
  if (a.totalKits !== b.totalKits) return false;
  for (let k = 1; k <= a.totalKits; k++) {
    if ((a.kitNames[k] ?? "") !== (b.kitNames[k] ?? "")) return false;
    const pa = a.kitPads[k] ?? [];
    const pb = b.kitPads[k] ?? [];
    if (pa === pb) continue;
    if (pa.length !== pb.length || pa.some((p, i) => !samePad(p, pb[i]))) return false;
  }
  return true;
}

// An edit was made over `before` (with kit `kit` shown) and left kit `after` shown. `key` names
// an edit that goes on (null for one that is whole at once).
export function record(h: History, before: LibShape, kit: number, after: number, key: string | null): History {
  if (key !== null && h.open === key && h.past.length > 0) {
    const past = h.past.slice();
    past[past.length - 1] = { ...past[past.length - 1], other: after };
    return { past, future: [], open: key };
  }
  const past = [...h.past, { lib: before, kit, other: after }];
  if (past.length > undoLimit) past.splice(0, past.length - undoLimit);
  return { past, future: [], open: key };
}

export interface Restore {
  history: History;
  lib: LibShape;
  kit: number;
}

// Takes back the last step over the library `current`; null when there is none.
export function undo(h: History, current: LibShape): Restore | null {
  const step = h.past[h.past.length - 1];
  if (!step) return null;
  return {
    history: { past: h.past.slice(0, -1), future: [...h.future, { lib: current, kit: step.other, other: step.kit }], open: null },
    lib: step.lib,
    kit: step.kit,
  };
}

export function redo(h: History, current: LibShape): Restore | null {
  const step = h.future[h.future.length - 1];
  if (!step) return null;
  return {
    history: { past: [...h.past, { lib: current, kit: step.other, other: step.kit }], future: h.future.slice(0, -1), open: null },
    lib: step.lib,
    kit: step.kit,
  };
}

// The same change applied to every kept library (samples removed from the service), so that no
// undo brings back what is gone. A step left equal to its neighbour (towards `current`, the
// library after the change) would take nothing back and goes.
export function mapHistory(h: History, fn: (lib: LibShape) => LibShape, current: LibShape): History {
  if (h.past.length === 0 && h.future.length === 0) return h;
  const map = (steps: Step[]) => {
    const kept: Step[] = [];
    let next = current;
    for (let i = steps.length - 1; i >= 0; i--) {
      const lib = fn(steps[i].lib);
      if (sameEdit(lib, next)) continue;
      kept.unshift({ ...steps[i], lib });
      next = lib;
    }
    return kept;
  };
  return { past: map(h.past), future: map(h.future), open: h.open };
}

// A library as it is restored: no velocity field open.
export function closedFields(lib: LibShape): LibShape {
  const kitPads: Record<number, Pad[]> = {};
  for (let k = 1; k <= lib.totalKits; k++) {
    const pads = lib.kitPads[k] ?? [];
    kitPads[k] = pads.some((p) => p.topEditing || p.bottomEditing) ? pads.map((p) => ({ ...p, topEditing: false, bottomEditing: false })) : pads;
  }
  return { kitPads, kitNames: lib.kitNames, totalKits: lib.totalKits };
}
