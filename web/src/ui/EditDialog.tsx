// The sample edits dialog, for an import and for a sample already in the library: the edits,
// and the waveform before and after them.
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Checkbox from "@mui/material/Checkbox";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import DialogTitle from "@mui/material/DialogTitle";
import FormControlLabel from "@mui/material/FormControlLabel";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import {
  type Edits,
  applyEdits,
  editsChangeNothing,
  envelope,
  normalisePeakDb,
  peakDb,
  trimKeepMs,
  trimThresholdDb,
} from "../audio/edits";
import { displayName, secondsText } from "../state/model";
import { clampFade, clampGain } from "./importPrefs";

export interface EditItem {
  fileName: string;
  rate: number;
  steps: ArrayLike<number>;
}

export const pictureWidth = 480;
export const pictureHeight = 64;

function Picture({ samples, label, colour }: { samples: ArrayLike<number>; label: string; colour: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const ctx = ref.current?.getContext("2d");
    if (!ctx) return;
    ctx.fillStyle = "#f0f0f0";
    ctx.fillRect(0, 0, pictureWidth, pictureHeight);
    ctx.fillStyle = colour;
    const mid = pictureHeight / 2;
    envelope(samples, pictureWidth).forEach((v, x) => {
      const h = Math.max(v > 0 ? 1 : 0, v * pictureHeight);
      if (h > 0) ctx.fillRect(x, mid - h / 2, 1, h);
    });
  }, [samples, colour]);
  return <canvas ref={ref} width={pictureWidth} height={pictureHeight} aria-label={label} style={{ display: "block", width: "100%", height: pictureHeight }} />;
}

export function soundText(samples: ArrayLike<number>, rate: number): string {
  const db = peakDb(samples);
  const peak = db === -Infinity ? "silence" : `peak ${db.toFixed(1)} dBFS`;
  return `${secondsText(rate > 0 ? samples.length / rate : 0)}, ${peak}`;
}

interface Props {
  open: boolean;
  title: string;
  items: EditItem[];
  // Shown in place of the edits while the sample is fetched, or when it cannot be edited.
  status?: string;
  initial: Edits;
  confirmLabel: string;
  // An import may keep its choice as the next imports' defaults.
  offerKeep: boolean;
  onConfirm: (edits: Edits, keep: boolean) => void;
  onCancel: () => void;
}

export default function EditDialog(props: Props) {
  const titleId = useId();
  // Each opening starts from the defaults it is given.
  return (
    <Dialog open={props.open} onClose={props.onCancel} aria-labelledby={titleId} maxWidth="sm" fullWidth>
      <DialogTitle id={titleId}>{props.title}</DialogTitle>
      {props.open && <Body {...props} />}
    </Dialog>
  );
}

function Body({ items, status, initial, confirmLabel, offerKeep, onConfirm, onCancel }: Props) {
  const [edits, setEdits] = useState(initial);
  const [gainText, setGainText] = useState(String(initial.gainDb));
  const [fadeText, setFadeText] = useState(String(initial.fadeOutMs));
  const [keep, setKeep] = useState(false);
  const [shown, setShown] = useState(0);
  const item = items[Math.min(shown, items.length - 1)];
  const after = useMemo(() => (item ? applyEdits(item.steps, item.rate, edits) : null), [item, edits]);
  const nothing = editsChangeNothing(edits);
  // A library sample replaced by itself would only cost a delete and an import.
  const canConfirm = items.length > 0 && !(nothing && !offerKeep);

  return (
    <>
      <DialogContent>
        {status !== undefined || !item || !after ? (
          <Typography role="status">{status ?? ""}</Typography>
        ) : (
          // Room above for the first field's floating label, which the title would cut.
          <Box sx={{ display: "flex", flexDirection: "column", gap: 1.5, pt: 1 }}>
            {items.length > 1 && (
              <TextField
                select
                size="small"
                label="Preview"
                value={String(shown)}
                onChange={(e) => setShown(Number(e.target.value))}
                slotProps={{ select: { native: true }, htmlInput: { "aria-label": "Preview of" } }}
              >
                {items.map((it, i) => (
                  <option key={it.fileName + i} value={i}>
                    {it.fileName}
                  </option>
                ))}
              </TextField>
            )}
            <Box sx={{ display: "flex", flexWrap: "wrap", columnGap: 2 }}>
              <FormControlLabel
                control={<Checkbox size="small" checked={edits.trim} onChange={(e) => setEdits({ ...edits, trim: e.target.checked })} />}
                label={`Trim silence (below ${trimThresholdDb} dBFS, ${trimKeepMs} ms kept)`}
              />
              <FormControlLabel
                control={<Checkbox size="small" checked={edits.normalise} onChange={(e) => setEdits({ ...edits, normalise: e.target.checked })} />}
                label={`Normalise to ${normalisePeakDb} dBFS`}
              />
            </Box>
            <Box sx={{ display: "flex", gap: 2 }}>
              <TextField
                size="small"
                type="number"
                label="Gain (dB)"
                value={gainText}
                onChange={(e) => {
                  setGainText(e.target.value);
                  setEdits({ ...edits, gainDb: clampGain(Number(e.target.value || 0)) });
                }}
                onBlur={() => setGainText(String(edits.gainDb))}
                slotProps={{ htmlInput: { step: 0.5, min: -24, max: 24 } }}
              />
              <TextField
                size="small"
                type="number"
                label="Fade out (ms)"
                value={fadeText}
                onChange={(e) => {
                  setFadeText(e.target.value);
                  setEdits({ ...edits, fadeOutMs: clampFade(Number(e.target.value || 0)) });
                }}
                onBlur={() => setFadeText(String(edits.fadeOutMs))}
                slotProps={{ htmlInput: { step: 10, min: 0, max: 10000 } }}
              />
            </Box>
            <Box>
              <Typography variant="body2" data-testid="edit-before">{`Before: ${soundText(item.steps, item.rate)}`}</Typography>
              <Picture samples={item.steps} label={`Waveform of ${displayName(item.fileName)} before the edits`} colour="#78909c" />
            </Box>
            <Box>
              <Typography variant="body2" data-testid="edit-after">
                {`After: ${soundText(after.samples, item.rate)}`}
                {after.clipped > 0 ? ` (${after.clipped} ${after.clipped === 1 ? "sample" : "samples"} clipped)` : ""}
              </Typography>
              <Picture samples={after.samples} label={`Waveform of ${displayName(item.fileName)} after the edits`} colour="#1976d2" />
            </Box>
            {offerKeep && (
              <FormControlLabel
                control={<Checkbox size="small" checked={keep} onChange={(e) => setKeep(e.target.checked)} />}
                label="Keep these edits as the defaults of the next imports"
              />
            )}
          </Box>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={onCancel}>Cancel</Button>
        <Button variant="contained" disabled={!canConfirm} onClick={() => onConfirm(edits, keep)}>
          {confirmLabel}
        </Button>
      </DialogActions>
    </>
  );
}
