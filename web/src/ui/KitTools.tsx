import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Divider from "@mui/material/Divider";
import Typography from "@mui/material/Typography";
import { useEffect } from "react";
import type { Action } from "../state/reducer";
import type { PadPlace } from "../state/kits";
import { type State, MAX_KITS, displayName, padLabel, twoDigits } from "../state/model";
import { RedoIcon, UndoIcon } from "./icons";
import { usageText, useWaveUsage } from "./Usage";

type Dispatch = (a: Action) => void;

// Ctrl+Z takes back the last edit, Ctrl+Shift+Z (or Ctrl+Y) does it again; Cmd on a Mac. A text
// field keeps the keys for its own text, and a dialog for itself.
export function undoKey(e: KeyboardEvent): "undo" | "redo" | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = e.key.toLowerCase();
  if (key === "z") return e.shiftKey ? "redo" : "undo";
  if (key === "y" && !e.shiftKey) return "redo";
  return null;
}

export function typingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return !!target.closest('input:not([type="range"]):not([type="checkbox"]), textarea, [contenteditable="true"], [role="dialog"]');
}

export function useUndoKeys(dispatch: Dispatch) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const what = undoKey(e);
      if (!what || typingTarget(e.target)) return;
      e.preventDefault();
      dispatch({ type: what });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dispatch]);
}

// Below the kit selector: undo and redo, and the edits of the current kit as a whole.
// Where the sample selected in the list is used: the marks show only the kit on screen.
export function selectedUsage(state: State, usage: Map<string, PadPlace[]>): string {
  const sel = state.selectedWave;
  if (sel === null) return "";
  const places = usage.get(sel) ?? [];
  const kits = [...new Set(places.map((p) => p.kit))];
  return `${displayName(sel)}: ${usageText(places.length)}${kits.length ? ` in KIT ${kits.map(twoDigits).join(", ")}` : ""}`;
}

export default function KitTools({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const { usage } = useWaveUsage(state);
  const { past, future } = state.history;
  const clip = state.padClipboard;
  const small = { size: "small", variant: "outlined" } as const;
  return (
    <Box sx={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 1, mt: 1.5, flexWrap: "wrap" }}>
      <Button {...small} startIcon={<UndoIcon />} disabled={past.length === 0} title="Undo (Ctrl+Z)" aria-keyshortcuts="Control+Z" onClick={() => dispatch({ type: "undo" })}>
        Undo
      </Button>
      <Button {...small} startIcon={<RedoIcon />} disabled={future.length === 0} title="Redo (Ctrl+Shift+Z)" aria-keyshortcuts="Control+Shift+Z" onClick={() => dispatch({ type: "redo" })}>
        Redo
      </Button>
      <Divider orientation="vertical" flexItem sx={{ mx: 0.5 }} />
      <Button {...small} disabled={state.totalKits >= MAX_KITS} onClick={() => dispatch({ type: "duplicateKit" })}>
        Duplicate Kit
      </Button>
      <Button {...small} onClick={() => dispatch({ type: "clearKit" })}>
        Clear Kit
      </Button>
      <Button {...small} title="Move the kit one place earlier" disabled={state.currentKit <= 1} onClick={() => dispatch({ type: "moveKit", by: -1 })}>
        Move Earlier
      </Button>
      <Button {...small} title="Move the kit one place later" disabled={state.currentKit >= state.totalKits} onClick={() => dispatch({ type: "moveKit", by: 1 })}>
        Move Later
      </Button>
      <Box sx={{ flexBasis: "100%", display: "flex", justifyContent: "center", gap: 2, minHeight: 20 }}>
        <Typography variant="caption" color="text.secondary" aria-live="polite" data-testid="copied">
          {clip ? `Copied: ${padLabel(clip.pad.id)} of KIT ${twoDigits(clip.kit)}` : ""}
        </Typography>
        <Typography variant="caption" color="text.secondary" aria-live="polite" data-testid="selected-usage">
          {selectedUsage(state, usage)}
        </Typography>
      </Box>
    </Box>
  );
}
