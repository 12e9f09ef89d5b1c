import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import InputAdornment from "@mui/material/InputAdornment";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Action } from "../state/reducer";
import { type State, type WaveSort, detailsText, displayName, sortedWaves, waveSortLabels, waveSorts } from "../state/model";
import { carriesFiles, carriesWave, draggedWave, waveDragType } from "./dnd";
import { RemoveUnusedButton, UsageBadge, useWaveUsage } from "./Usage";
import Checkbox from "@mui/material/Checkbox";
import FormControlLabel from "@mui/material/FormControlLabel";
import { type DropBatch, type FileEntryLike, droppedLabel, readDropped } from "../audio/folder";
import { DeleteIcon, EditIcon, PlayIcon, SearchIcon, StopIcon } from "./icons";
import type { ImportPrefs } from "./importPrefs";
import Waveform from "./Waveform";

// A row's fixed height: the list draws only the rows in view, placed by their index.
export const rowHeight = 92;
const overscan = 4;
const focusRing = { outline: "2px solid #1976d2", outlineOffset: "-2px" };

export const importAccept = ".wav,.wave,.aif,.aiff,.aifc,.flac,.mp3,.ogg,.oga,audio/*";

// One element for good: a new adornment at every draw makes the field's form control set its
// state again after each one, and a burst of progress messages then piles those updates past
// React's limit of nested updates (error #185).
const searchAdornment = (
  <InputAdornment position="start">
    <SearchIcon fontSize="small" />
  </InputAdornment>
);

interface Props {
  state: State;
  dispatch: (a: Action) => void;
  onImport: (files: File[], batch?: DropBatch) => void;
}

export default function WaveList({ state, dispatch, onImport, prefs, onPrefs }: Props & { prefs: ImportPrefs; onPrefs: (p: ImportPrefs) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [overTrash, setOverTrash] = useState(false);
  const shown = sortedWaves(state);

  return (
    <Box component="section" aria-label="Imported Wave Files" sx={{ width: 280, flex: "0 0 280px", alignSelf: "stretch", display: "flex", flexDirection: "column", gap: 1, minHeight: 0 }}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700 }}>
          Imported Wave Files
        </Typography>
        <RemoveUnusedButton dispatch={dispatch} />
      </Box>
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button variant="contained" size="small" onClick={() => input.current?.click()}>
          Import Files
        </Button>
        <Button variant="contained" size="small" color="warning" onClick={() => dispatch({ type: "openEmpty" })}>
          Empty Files
        </Button>
        <input
          ref={input}
          type="file"
          multiple
          accept={importAccept}
          data-testid="import-input"
          hidden
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []);
            e.target.value = "";
            if (files.length) onImport(files);
          }}
        />
      </Box>
      <ImportAsk prefs={prefs} onPrefs={onPrefs} />
      <TextField
        select
        size="small"
        label="Sort by"
        value={state.sortBy}
        onChange={(e) => dispatch({ type: "setSort", sortBy: e.target.value as WaveSort })}
        slotProps={{ select: { native: true }, htmlInput: { "aria-label": "Sort wave files" } }}
      >
        {waveSorts.map((k) => (
          <option key={k} value={k}>
            {waveSortLabels[k]}
          </option>
        ))}
      </TextField>
      <TextField
        size="small"
        placeholder="Search wave files..."
        value={state.search}
        onChange={(e) => dispatch({ type: "setSearch", text: e.target.value })}
        slotProps={{ input: { startAdornment: searchAdornment } }}
      />
      <Box
        data-testid="trash"
        role="button"
        tabIndex={0}
        aria-label="Drag files here to delete, or press Enter to delete the selected sample"
        aria-disabled={state.selectedWave === null}
        onKeyDown={(e) => {
          if (e.key !== "Enter" && e.key !== " ") return;
          e.preventDefault();
          if (state.selectedWave !== null) dispatch({ type: "deleteWave", fileName: state.selectedWave });
        }}
        onDragOver={(e) => {
          if (!carriesWave(e.dataTransfer)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = "move";
          setOverTrash(true);
        }}
        onDragLeave={() => setOverTrash(false)}
        onDrop={(e) => {
          setOverTrash(false);
          const name = draggedWave(e.dataTransfer);
          if (!name) return;
          e.preventDefault();
          dispatch({ type: "deleteWave", fileName: name });
        }}
        sx={{
          border: "2px dashed",
          borderColor: overTrash ? "error.main" : "grey.400",
          bgcolor: overTrash ? "rgba(211, 47, 47, 0.08)" : "transparent",
          borderRadius: 1,
          py: 1,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          gap: 1,
          color: "text.secondary",
          "&:focus-visible": focusRing,
        }}
      >
        <DeleteIcon fontSize="small" />
        <Typography variant="body2">Drag files here to delete</Typography>
      </Box>
      <WaveRows state={state} dispatch={dispatch} onImport={onImport} shown={shown} />
    </Box>
  );
}

// The rows from `first` to `last` (inclusive) that a list scrolled to `top` and `height` pixels
// tall shows, with a few more either side so that a quick scroll draws no gap.
export function rowsInView(count: number, top: number, height: number): [number, number] {
  if (count === 0) return [0, -1];
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(count - 1, Math.ceil((top + Math.max(height, rowHeight)) / rowHeight) + overscan);
  return [first, last];
}

function WaveRows({ state, dispatch, onImport, shown }: Props & { shown: string[] }) {
  const list = useRef<HTMLDivElement>(null);
  const [overList, setOverList] = useState(false);
  const [view, setView] = useState({ top: 0, height: 0 });
  // The row that takes the list's one tab stop, by its place among the rows shown.
  const [active, setActive] = useState(0);
  const focusNext = useRef<number | null>(null);
  const { usage, pending } = useWaveUsage(state);

  const selectedAt = state.selectedWave === null ? -1 : shown.indexOf(state.selectedWave);
  const current = shown.length === 0 ? -1 : Math.min(active, shown.length - 1);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A row moved to from the keyboard is scrolled into view and focused once it is drawn.
  useEffect(() => {
    const at = focusNext.current;
    if (at === null) return;
    focusNext.current = null;
    list.current?.querySelector<HTMLElement>(`[data-row="${at}"]`)?.focus({ preventScroll: true });
  });

  const moveTo = (at: number, select: boolean) => {
    if (shown.length === 0) return;
    const i = Math.max(0, Math.min(shown.length - 1, at));
    const el = list.current;
    if (el) {
      const top = i * rowHeight;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + rowHeight - el.clientHeight;
      setView({ top: el.scrollTop, height: el.clientHeight });
    }
    setActive(i);
    focusNext.current = i;
    if (select) dispatch({ type: "selectWave", name: shown[i] });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLElement>, i: number) => {
    // Keys on the row's own buttons are theirs.
    if (e.target !== e.currentTarget) return;
    const page = Math.max(1, Math.floor(view.height / rowHeight) - 1);
    const moves: Record<string, number> = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: shown.length - 1, PageDown: i + page, PageUp: i - page };
    if (e.key in moves) {
      e.preventDefault();
      moveTo(moves[e.key], true);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      dispatch({ type: "selectWave", name: shown[i] });
    } else if (e.key === "Delete" && state.selectedWave !== null) {
      e.preventDefault();
      // The row that follows takes the deleted one's place, and the focus.
      focusNext.current = Math.min(i, shown.length - 2);
      dispatch({ type: "deleteWave", fileName: state.selectedWave });
    }
  };

  const [first, last] = rowsInView(shown.length, view.top, view.height);
  const drawn: number[] = [];
  for (let i = first; i <= last; i++) drawn.push(i);
  // The focused row stays drawn while scrolled away, so that the focus is not lost.
  if (current >= 0 && (current < first || current > last)) drawn.push(current);

  return (
    <Box
      ref={list}
      // A list only while it holds rows: an empty list with a message in it is no list.
      role={shown.length === 0 ? undefined : "list"}
      aria-label={shown.length === 0 ? undefined : "Wave files"}
      onScroll={(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
      onDragOver={(e) => {
        if (!carriesFiles(e.dataTransfer)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setOverList(true);
      }}
      onDragLeave={() => setOverList(false)}
      onDrop={(e) => {
        setOverList(false);
        const dt = e.dataTransfer;
        const files = Array.from(dt.files ?? []);
        // The entries must be taken while the drop's event runs; the browser empties them after.
        const entries = Array.from(dt.items ?? [])
          .filter((it) => it.kind === "file")
          .map((it) => (it.webkitGetAsEntry?.() ?? null) as FileEntryLike | null);
        if (files.length === 0 && !entries.some((x) => x !== null)) return;
        e.preventDefault();
        readDropped(entries, files).then(
          (d) => (d.folders.length === 0 ? onImport(d.files) : onImport(d.files, { label: droppedLabel(d.folders, d.loose), skipped: d.skipped })),
          () => dispatch({ type: "notify", text: "The dropped folder could not be read", severity: "error" }),
        );
      }}
      sx={{
        flex: 1,
        position: "relative",
        overflowY: "auto",
        minHeight: 120,
        border: 1,
        borderColor: overList ? "primary.main" : "divider",
        borderRadius: 1,
        bgcolor: overList ? "rgba(25, 118, 210, 0.06)" : "background.paper",
      }}
    >
      {shown.length === 0 ? (
        <Typography variant="body2" color="text.secondary" sx={{ p: 2, textAlign: "center" }}>
          {state.waves.length === 0 ? "No wave files imported" : "No matching files found"}
        </Typography>
      ) : (
        <Box sx={{ height: shown.length * rowHeight, position: "relative" }}>
          {drawn.map((i) => {
            const name = shown[i];
            const playing = state.audition?.fileName === name;
            const selected = i === selectedAt;
            const tabStop = i === current;
            return (
              <Box
                key={`${name}-${i}`}
                role="listitem"
                aria-label={name}
                aria-current={selected ? "true" : undefined}
                aria-posinset={i + 1}
                aria-setsize={shown.length}
                data-row={i}
                tabIndex={tabStop ? 0 : -1}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(waveDragType, name);
                  e.dataTransfer.setData("text/plain", name);
                  e.dataTransfer.effectAllowed = "copyMove";
                }}
                onClick={(e) => {
                  setActive(i);
                  if ((e.target as HTMLElement).closest("button")) return;
                  dispatch({ type: "selectWave", name });
                }}
                onFocus={(e) => {
                  if (e.target === e.currentTarget) setActive(i);
                }}
                onKeyDown={(e) => onKeyDown(e, i)}
                sx={{
                  position: "absolute",
                  top: i * rowHeight,
                  left: 0,
                  right: 0,
                  height: rowHeight,
                  boxSizing: "border-box",
                  px: 1,
                  py: 0.75,
                  borderBottom: 1,
                  borderColor: "divider",
                  cursor: "grab",
                  bgcolor: selected ? "rgba(25, 118, 210, 0.14)" : undefined,
                  "&:hover": { bgcolor: selected ? "rgba(25, 118, 210, 0.2)" : "action.hover" },
                  "&:focus-visible": focusRing,
                }}
              >
                <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
                  <IconButton
                    size="small"
                    tabIndex={tabStop ? 0 : -1}
                    aria-label={playing ? `Stop ${name}` : `Play ${name}`}
                    onClick={() => dispatch({ type: "audition", fileName: name })}
                    sx={{ p: 0.25, "&.Mui-focusVisible": focusRing }}
                  >
                    {playing ? <StopIcon fontSize="small" /> : <PlayIcon fontSize="small" />}
                  </IconButton>
                  <IconButton
                    size="small"
                    tabIndex={tabStop ? 0 : -1}
                    aria-label={`Edit ${name}`}
                    title="Edit sample"
                    onClick={() => dispatch({ type: "editWave", fileName: name })}
                    sx={{ p: 0.25, "&.Mui-focusVisible": focusRing }}
                  >
                    <EditIcon fontSize="small" />
                  </IconButton>
                  <Typography variant="body2" noWrap title={name} data-testid="wave-name" sx={{ fontWeight: 500 }}>
                    {displayName(name)}
                  </Typography>
                  <UsageBadge places={usage.get(name)} pending={pending.has(name)} />
                </Box>
                <WaveDetailsLine text={detailsText(state.details[name])} />
                <Waveform preview={state.previews[name]} label={name} />
              </Box>
            );
          })}
        </Box>
      )}
    </Box>
  );
}

// Length, rate and size under the name; an empty line of the same height while not listed yet.
function WaveDetailsLine({ text }: { text: string | null }) {
  return (
    <Typography variant="caption" component="div" data-testid="wave-details" color="text.secondary" noWrap sx={{ lineHeight: "16px", height: 16, pl: 6.5 }}>
      {text ?? ""}
    </Typography>
  );
}

// Whether each import first opens the edits, with the defaults kept from the last choice.
function ImportAsk({ prefs, onPrefs }: { prefs: ImportPrefs; onPrefs: (p: ImportPrefs) => void }) {
  return (
    <FormControlLabel
      sx={{ my: -0.75 }}
      control={<Checkbox size="small" checked={prefs.ask} onChange={(e) => onPrefs({ ...prefs, ask: e.target.checked })} />}
      label={<Typography variant="body2">Edit samples at import</Typography>}
    />
  );
}
