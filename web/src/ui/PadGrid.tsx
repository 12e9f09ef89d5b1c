import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import Slider from "@mui/material/Slider";
import TextField from "@mui/material/TextField";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import { useRef, useState } from "react";
import type { Action } from "../state/reducer";
import { type Layer, type Pad, type State, displayName, padLabel } from "../state/model";
import { carriesWave, draggedWave } from "./dnd";
import { CloseIcon, PlayIcon, StopIcon } from "./icons";

type Dispatch = (a: Action) => void;

const orange = "#ed6c02";

export function rangeText(pad: Pad, layer: Layer): string {
  return layer === "top" ? `0-${pad.topOverlay}` : `${pad.bottomOverlay}-127`;
}

function VelocityField({ pad, layer, dispatch }: { pad: Pad; layer: Layer; dispatch: Dispatch }) {
  const done = useRef(false);
  const value = layer === "top" ? pad.topOverlay : pad.bottomOverlay;
  const close = (text: string | null) => {
    if (done.current) return;
    done.current = true;
    dispatch({ type: "closeVelocity", pad: pad.id, layer, text });
  };
  return (
    <TextField
      type="number"
      size="small"
      autoFocus
      defaultValue={value}
      onKeyDown={(e) => {
        if (e.key === "Enter") close((e.target as HTMLInputElement).value);
        else if (e.key === "Escape") close(null);
      }}
      onBlur={(e) => close(e.target.value)}
      slotProps={{ htmlInput: { min: 0, max: 127, "aria-label": `${padLabel(pad.id)} ${layer} velocity`, style: { padding: "1px 4px", width: 44, fontSize: 12 } } }}
      sx={{ bgcolor: "white" }}
    />
  );
}

function Section({ pad, layer, state, dispatch }: { pad: Pad; layer: Layer; state: State; dispatch: Dispatch }) {
  const [hover, setHover] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const wave = layer === "top" ? pad.topWave : pad.bottomWave;
  const bound = layer === "top" ? pad.topOverlay : pad.bottomOverlay;
  const editing = layer === "top" ? pad.topEditing : pad.bottomEditing;
  const playing = !!wave && state.audition?.fileName === wave;
  const band = layer === "top" ? (pad.topOverlay / 127) * 100 : ((127 - pad.bottomOverlay) / 127) * 100;
  const label = `${padLabel(pad.id)} ${layer}`;

  return (
    <Box
      data-testid={`pad-${pad.id}-${layer}`}
      aria-label={label}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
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
        borderRadius: 1,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        px: 0.5,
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
          <Box sx={{ position: "absolute", top: 0, right: 0, display: "flex" }}>
            <IconButton size="small" aria-label={playing ? `Stop ${wave}` : `Play ${wave}`} sx={{ p: 0.25 }} onClick={() => dispatch({ type: "audition", fileName: wave })}>
              {playing ? <StopIcon sx={{ fontSize: 14 }} /> : <PlayIcon sx={{ fontSize: 14 }} />}
            </IconButton>
            <Tooltip title="Clear Sample">
              <IconButton size="small" aria-label="Clear Sample" sx={{ p: 0.25 }} onClick={() => dispatch({ type: "clearLayer", pad: pad.id, layer })}>
                <CloseIcon sx={{ fontSize: 14 }} />
              </IconButton>
            </Tooltip>
          </Box>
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
              px: 2.5,
              zIndex: 1,
            }}
          >
            {displayName(wave)}
          </Typography>
          {editing ? (
            <VelocityField pad={pad} layer={layer} dispatch={dispatch} />
          ) : (
            <Typography
              variant="caption"
              role="button"
              tabIndex={0}
              onClick={() => dispatch({ type: "openVelocity", pad: pad.id, layer })}
              sx={{ fontSize: 11, cursor: "pointer", zIndex: 1, "&:hover": { textDecoration: "underline" } }}
            >
              {layer === "top" ? `Vel: 0-${bound}` : `Vel: ${bound}-127`}
            </Typography>
          )}
          {hover && !editing && (
            <Tooltip title={`Velocity range: ${rangeText(pad, layer)}`} placement="top">
              <Box sx={{ position: "absolute", left: 8, right: 8, bottom: -2, zIndex: 2, transform: layer === "bottom" ? "scaleX(-1)" : undefined }}>
                <Slider
                  size="small"
                  min={0}
                  max={127}
                  value={layer === "top" ? pad.topOverlay : 127 - pad.bottomOverlay}
                  onChange={(_, v) => {
                    const p = v as number;
                    dispatch({ type: "setOverlay", pad: pad.id, layer, value: layer === "top" ? p : 127 - p });
                  }}
                  slotProps={{ input: { "aria-label": `${label} velocity range` } }}
                  getAriaValueText={() => `Velocity range: ${rangeText(pad, layer)}`}
                  sx={{ py: 0.5 }}
                />
              </Box>
            </Tooltip>
          )}
        </>
      )}
    </Box>
  );
}

export default function PadGrid({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const pads = state.kitPads[state.currentKit] ?? [];
  return (
    <Box role="grid" aria-label="Pads" sx={{ display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 1.25, justifyItems: "center" }}>
      {pads.map((pad) => {
        const ex = pad.id >= 10;
        return (
          <Box key={pad.id} role="gridcell" aria-label={padLabel(pad.id)} sx={{ width: "100%", maxWidth: 132, display: "flex", flexDirection: "column", alignItems: "center", gap: 0.5 }}>
            <Box
              sx={{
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
              <Section pad={pad} layer="top" state={state} dispatch={dispatch} />
              <Box sx={{ height: "1px", bgcolor: ex ? orange : "grey.400", opacity: 0.6 }} />
              <Section pad={pad} layer="bottom" state={state} dispatch={dispatch} />
            </Box>
            <Typography variant="caption" sx={{ fontWeight: 600, color: ex ? orange : "text.primary" }}>
              {padLabel(pad.id)}
            </Typography>
          </Box>
        );
      })}
    </Box>
  );
}
