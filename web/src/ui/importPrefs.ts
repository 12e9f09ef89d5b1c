// The edits an import starts with and whether imports ask for them, kept in the browser's
// storage so that the user's choice holds across visits.
import { type Edits, maxFadeOutMs, maxGainDb, noEdits } from "../audio/edits";

export interface ImportPrefs {
  ask: boolean;
  edits: Edits;
}

export const prefsKey = "quillon.importEdits";
export const defaultPrefs: ImportPrefs = { ask: false, edits: noEdits };

export function clampGain(db: number): number {
  return Number.isFinite(db) ? Math.min(maxGainDb, Math.max(-maxGainDb, db)) : 0;
}

export function clampFade(ms: number): number {
  return Number.isFinite(ms) ? Math.min(maxFadeOutMs, Math.max(0, Math.round(ms))) : 0;
}

// Whatever the storage holds is read field by field; anything unreadable keeps the default.
export function loadPrefs(storage: Pick<Storage, "getItem"> | undefined): ImportPrefs {
  let raw: unknown = null;
  try {
    raw = JSON.parse(storage?.getItem(prefsKey) ?? "null");
  } catch {
    return defaultPrefs;
  }
  if (typeof raw !== "object" || raw === null) return defaultPrefs;
  const o = raw as Record<string, unknown>;
  const e = (typeof o.edits === "object" && o.edits !== null ? o.edits : {}) as Record<string, unknown>;
  return {
    ask: o.ask === true,
    edits: {
      trim: e.trim === true,
      normalise: e.normalise === true,
      gainDb: typeof e.gainDb === "number" ? clampGain(e.gainDb) : 0,
      fadeOutMs: typeof e.fadeOutMs === "number" ? clampFade(e.fadeOutMs) : 0,
    },
  };
}

export function savePrefs(storage: Pick<Storage, "setItem"> | undefined, prefs: ImportPrefs): void {
  try {
    storage?.setItem(prefsKey, JSON.stringify(prefs));
  } catch {
    // Storage refused (full, or off in a private window): the choice holds until the page reloads.
  }
}
