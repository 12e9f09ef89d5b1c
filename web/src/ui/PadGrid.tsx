import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import Slider from "@mui/material/Slider";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import { type KeyboardEvent, useId, useRef, useState } from "react";
import type { Action } from "../state/reducer";
import { type Layer, type Pad, type State, displayName, padLabel } from "../state/model";
import { carriesWave, draggedWave } from "./dnd";
import { CloseIcon, CopyIcon, PasteIcon, PlayIcon, StopIcon } from "./icons";

type Dispatch = (a: Action) => void;

const orange = "#ed6c02";
// The pad labels' orange, dark enough to read as text on white.
const orangeText = "#b34700";

// The mark of the pads that use the sample selected in the list.
const mark = "#7b1fa2";
const markTint = "rgba(123, 31, 162, 0.12)";

// Read by screen readers, not shown.
const visuallyHidden = { position: "absolute", width: "1px", height: "1px", overflow: "hidden", clip: "rect(0 0 0 0)", whiteSpace: "nowrap", m: "-1px", p: 0, border: 0 } as const;

// How a control names its pad and layer: "pad 3, top", "Ex 1, bottom".
export function placeName(id: number, layer: Layer): string {
  return `${id <= 9 ? `pad ${id}` : padLabel(id)}, ${layer}`;
}

export function rangeText(pad: Pad, layer: Layer): string {
  return layer === "top" ? `0-${pad.topOverlay}` : `${pad.bottomOverlay}-127`;
}

function VelocityField({ pad, layer, dispatch, onKeyClose }: { pad: Pad; layer: Layer; dispatch: Dispatch; onKeyClose: () => void }) {
  const done = useRef(false);
  const value = layer === "top" ? pad.topOverlay : pad.bottomOverlay;
  const close = (text: string | null, byKey = false) => {
    if (done.current) return;
    done.current = true;
    // Closed by Enter or Escape the focus goes back to the label, not to the page.
    if (byKey) onKeyClose();
    dispatch({ type: "closeVelocity", pad: pad.id, layer, text });
  };
  return (
    <TextField
      type="number"
      size="small"
      autoFocus
      defaultValue={value}
      onKeyDown={(e) => {
        // No default action: the key would go on to the label that takes the focus and open
        // the field again.
        if (e.key === "Enter") {
          e.preventDefault();
          close((e.target as HTMLInputElement).value, true);
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          close(null, true);
        }
      }}
      onBlur={(e) => close(e.target.value)}
      slotProps={{ htmlInput: { min: 0, max: 127, "aria-label": `Velocity, ${placeName(pad.id, layer)}`, style: { padding: "1px 4px", width: 44, fontSize: 12 } } }}
      sx={{ bgcolor: "white" }}
    />
  );
}

// The slider strip along a section's foot: the content above stays clear of it, so the slider
// never lies over the "Vel" label.
const sliderStrip = 14;

function Section({ pad, layer, state, dispatch, hintId }: { pad: Pad; layer: Layer; state: State; dispatch: Dispatch; hintId: string }) {
  const [dragOver, setDragOver] = useState(false);
  const self = useRef<HTMLDivElement>(null);
  const focusLabel = useRef(false);
  const wave = layer === "top" ? pad.topWave : pad.bottomWave;
  const bound = layer === "top" ? pad.topOverlay : pad.bottomOverlay;
  const editing = layer === "top" ? pad.topEditing : pad.bottomEditing;
  const playing = !!wave && state.audition?.fileName === wave;
  const band = layer === "top" ? (pad.topOverlay / 127) * 100 : ((127 - pad.bottomOverlay) / 127) * 100;
  const place = placeName(pad.id, layer);
  const velText = layer === "top" ? `Vel: 0-${bound}` : `Vel: ${bound}-127`;

  return (
    <Box
      ref={self}
      data-testid={`pad-${pad.id}-${layer}`}
      role="group"
      tabIndex={0}
      aria-label={`${padLabel(pad.id)}, ${layer}`}
      aria-describedby={hintId}
      onKeyDown={(e) => {
        // Enter on the section itself places the sample selected in the list.
        if (e.key !== "Enter" || e.target !== e.currentTarget) return;
        const name = state.selectedWave;
        if (!name || !state.waves.includes(name)) return;
        e.preventDefault();
        dispatch({ type: "placeWave", pad: pad.id, layer, fileName: name });
      }}
      onDragOver={(e) => {
        if (!carriesWave(e.dataTransfer)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setDragOver(true);
      }}
      onDragLeave={() => setDragOver(false)}
      onDrop={(e) => {
        setDragOver(false);
        const name = draggedWave(e.dataTransfer);
        if (!name) return;
        e.preventDefault();
        dispatch({ type: "placeWave", pad: pad.id, layer, fileName: name });
      }}
      sx={{
        position: "relative",
        flex: 1,
        minHeight: 0,
        overflow: "hidden",
        border: 2,
        borderColor: wave ? "success.main" : dragOver ? "primary.main" : "transparent",
        bgcolor: wave !== null && wave === state.selectedWave ? markTint : undefined,
        borderRadius: 1,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        px: 0.5,
        pb: wave ? `${sliderStrip}px` : 0,
        outlineOffset: "-2px",
        // The slider shows while the pointer is over the section or the slider has the focus.
        // The browser's own hover state: a drag's end leaves no stale pointer state behind.
        "&:hover .velocity-slider, & .velocity-slider:focus-within": { opacity: 1, pointerEvents: "auto" },
      }}
    >
      {!wave ? (
        <Typography variant="caption" color="text.secondary">
          Drop Wave Here
        </Typography>
      ) : (
        <>
          <Box
            data-testid={`band-${pad.id}-${layer}`}
            sx={{
              position: "absolute",
              top: 0,
              bottom: 0,
              [layer === "top" ? "left" : "right"]: 0,
              width: `${band}%`,
              bgcolor: "rgba(25, 118, 210, 0.18)",
              pointerEvents: "none",
            }}
          />
          {/* Tooltips here take no pointer and open away from the "Vel" label.
              Play at the left corner, clear at the right: each a 24 px target, apart, with its
              focus ring drawn inside, as the section clips what lies outside it. */}
          <IconButton
            size="small"
            aria-label={`${playing ? "Stop" : "Play"} ${wave}, ${place}`}
            sx={{ position: "absolute", top: 0, left: 0, p: "5px", zIndex: 3, "&.Mui-focusVisible": { outlineOffset: -2 } }}
            onClick={() => dispatch({ type: "audition", fileName: wave })}
          >
            {playing ? <StopIcon sx={{ fontSize: 14 }} /> : <PlayIcon sx={{ fontSize: 14 }} />}
          </IconButton>
          <Tooltip title="Clear Sample" describeChild disableInteractive placement="top">
            <IconButton
              size="small"
              aria-label={`Clear sample, ${place}`}
              sx={{ position: "absolute", top: 0, right: 0, p: "5px", zIndex: 3, "&.Mui-focusVisible": { outlineOffset: -2 } }}
              onClick={() => {
                dispatch({ type: "clearLayer", pad: pad.id, layer });
                // The button goes with the sample; the focus stays on its section.
                self.current?.focus();
              }}
            >
              <CloseIcon sx={{ fontSize: 14 }} />
            </IconButton>
          </Tooltip>
          <Typography
            variant="caption"
            title={wave}
            sx={{
              fontWeight: 700,
              lineHeight: 1.15,
              textAlign: "center",
              display: "-webkit-box",
              WebkitLineClamp: 2,
              WebkitBoxOrient: "vertical",
              overflow: "hidden",
              wordBreak: "break-all",
              px: 3,
            }}
          >
            {displayName(wave)}
          </Typography>
          {editing ? (
            <VelocityField pad={pad} layer={layer} dispatch={dispatch} onKeyClose={() => (focusLabel.current = true)} />
          ) : (
            <Box
              component="button"
              type="button"
              aria-label={`${velText}, ${place}`}
              ref={(el: HTMLButtonElement | null) => {
                if (el && focusLabel.current) {
                  focusLabel.current = false;
                  el.focus();
                }
              }}
              onClick={() => dispatch({ type: "openVelocity", pad: pad.id, layer })}
              sx={{
                font: "inherit",
                fontSize: 11,
                lineHeight: 1.4,
                color: "text.primary",
                bgcolor: "transparent",
                border: 0,
                borderRadius: 0.5,
                px: 0.5,
                py: 0,
                cursor: "pointer",
                position: "relative",
                zIndex: 3,
                "&:hover": { textDecoration: "underline" },
              }}
            >
              {velText}
            </Box>
          )}
          {!editing && (
            <Tooltip title={`Velocity range: ${rangeText(pad, layer)}`} placement="bottom" describeChild disableInteractive>
              <Box
                className="velocity-slider"
                sx={{
                  position: "absolute",
                  left: 8,
                  right: 8,
                  bottom: 0,
                  height: sliderStrip,
                  display: "flex",
                  alignItems: "center",
                  zIndex: 2,
                  opacity: 0,
                  pointerEvents: "none",
                  transform: layer === "bottom" ? "scaleX(-1)" : undefined,
                }}
              >
                <Slider
                  size="small"
                  min={0}
                  max={127}
                  value={layer === "top" ? pad.topOverlay : 127 - pad.bottomOverlay}
                  onChange={(_, v) => {
                    const p = v as number;
                    dispatch({ type: "setOverlay", pad: pad.id, layer, value: layer === "top" ? p : 127 - p });
                  }}
                  // One drag is one step to undo.
                  onChangeCommitted={() => dispatch({ type: "editDone" })}
                  slotProps={{ input: { "aria-label": `Velocity range, ${place}` } }}
                  getAriaValueText={() => `Velocity range: ${rangeText(pad, layer)}`}
                  // The thumb's wide touch target would reach up over the label.
                  sx={{ py: 0.5, "& .MuiSlider-thumb::after": { width: 16, height: 16 } }}
                />
              </Box>
            </Tooltip>
          )}
        </>
      )}
    </Box>
  );
}

// Ctrl+C and Ctrl+V on a pad copy it and paste onto it (Cmd on a Mac); a text field keeps them.
function padKeys(e: KeyboardEvent<HTMLElement>, id: number, dispatch: Dispatch) {
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey) return;
  if ((e.target as HTMLElement).closest("input, textarea")) return;
  const key = e.key.toLowerCase();
  if (key !== "c" && key !== "v") return;
  e.preventDefault();
  dispatch({ type: key === "c" ? "copyPad" : "pastePad", pad: id });
}

const padButton = { p: "3px", color: "text.secondary", "&.Mui-focusVisible": { outlineOffset: 0 } } as const;

// The label under a pad, between its copy and paste buttons.
function PadLabel({ pad, state, dispatch, marked, colour }: { pad: Pad; state: State; dispatch: Dispatch; marked: boolean; colour: string }) {
  const label = padLabel(pad.id);
  const clip = state.padClipboard;
  const isCopied = clip !== null && clip.kit === state.currentKit && clip.pad.id === pad.id;
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 0.25 }}>
      <IconButton size="small" aria-label={`Copy ${label}`} title="Copy pad (Ctrl+C)" sx={{ ...padButton, color: isCopied ? "primary.main" : padButton.color }} onClick={() => dispatch({ type: "copyPad", pad: pad.id })}>
        <CopyIcon sx={{ fontSize: 14 }} />
      </IconButton>
      <Typography variant="caption" sx={{ fontWeight: 600, color: colour, minWidth: 34, textAlign: "center" }}>
        {label}
      </Typography>
      {marked && <Box sx={visuallyHidden}>, uses the selected sample</Box>}
      <IconButton size="small" aria-label={`Paste onto ${label}`} title="Paste pad (Ctrl+V)" disabled={clip === null} sx={padButton} onClick={() => dispatch({ type: "pastePad", pad: pad.id })}>
        <PasteIcon sx={{ fontSize: 14 }} />
      </IconButton>
    </Box>
  );
}

export default function PadGrid({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const pads = state.kitPads[state.currentKit] ?? [];
  const hintId = useId();
  return (
    <Box role="group" aria-label="Pads" sx={{ display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 1.25, justifyItems: "center" }}>
      <Box id={hintId} sx={visuallyHidden}>
        Select a sample in the list, then press Enter here to place it.
      </Box>
      {pads.map((pad) => {
        const ex = pad.id >= 10;
        const sel = state.selectedWave;
        const marked = sel !== null && (pad.topWave === sel || pad.bottomWave === sel);
        return (
          <Box
            key={pad.id}
            role="group"
            aria-label={padLabel(pad.id)}
            data-marked={marked ? "true" : undefined}
            onKeyDown={(e) => padKeys(e, pad.id, dispatch)}
            sx={{ width: "100%", maxWidth: 132, display: "flex", flexDirection: "column", alignItems: "center", gap: 0.5 }}
          >
            <Box
              sx={{
                outline: marked ? `3px solid ${mark}` : undefined,
                outlineOffset: 2,
                width: "100%",
                aspectRatio: "1 / 1",
                display: "flex",
                flexDirection: "column",
                border: 1,
                borderColor: ex ? orange : "grey.400",
                borderRadius: 1.5,
                bgcolor: ex ? "rgba(237, 108, 2, 0.12)" : "grey.50",
                boxShadow: 1,
              }}
            >
              <Section pad={pad} layer="top" state={state} dispatch={dispatch} hintId={hintId} />
              <Box sx={{ height: "1px", bgcolor: ex ? orange : "grey.400", opacity: 0.6 }} />
              <Section pad={pad} layer="bottom" state={state} dispatch={dispatch} hintId={hintId} />
            </Box>
            <PadLabel pad={pad} state={state} dispatch={dispatch} marked={marked} colour={ex ? orangeText : "text.primary"} />
          </Box>
        );
      })}
    </Box>
  );
}
