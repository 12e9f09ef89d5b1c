import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import FormControlLabel from "@mui/material/FormControlLabel";
import LinearProgress from "@mui/material/LinearProgress";
import Paper from "@mui/material/Paper";
import Switch from "@mui/material/Switch";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import Alert from "@mui/material/Alert";
import type { ReactNode } from "react";
import { hasUnsavedEdits } from "../state/library";
import { type Action, otherWindowText } from "../state/reducer";
import { type State, firmwareOutdated, importLimitBytes, mbText, toMB, versionText } from "../state/model";
import Notices from "./Notices";

type Dispatch = (a: Action) => void;

export function storageColour(used: number, total: number): string {
  const share = total > 0 ? used / total : 0;
  if (share > 0.9) return "#d32f2f";
  if (share > 0.7) return "#ed6c02";
  return "#2e7d32";
}

function Panel({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <Paper variant="outlined" component="section" aria-label={title} sx={{ p: 1.5 }}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", mb: 1, minHeight: 30 }}>
        <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700 }}>
          {title}
        </Typography>
        {action}
      </Box>
      {children}
    </Paper>
  );
}

function Row({ label, value }: { label: string; value: ReactNode }) {
  return (
    <Box sx={{ display: "flex", justifyContent: "space-between", py: 0.25 }}>
      <Typography variant="body2" component="dt" color="text.secondary">
        {label}
      </Typography>
      <Typography variant="body2" component="dd" sx={{ fontWeight: 500, m: 0 }} data-testid={`value-${label}`}>
        {value}
      </Typography>
    </Box>
  );
}

export default function RightColumn({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const download = state.deviceMode === "download";
  const v = state.versions;
  const outdated = firmwareOutdated(v);
  const show = (n: number) => (download ? versionText(n) : "");
  const used = state.storageUsed;
  const total = state.storageTotal;
  // Against what imports may fill, not the module's far larger capacity.
  const share = used !== null ? Math.min(100, (used / importLimitBytes) * 100) : 0;

  const unsaved = hasUnsavedEdits(state);

  const firmwareButton = !download ? undefined : outdated ? (
    <Button size="small" variant="contained" color="error" onClick={() => dispatch({ type: "firmwareUpdate" })}>
      Firmware Update
    </Button>
  ) : (
    <Tooltip describeChild title="Tap 10 times within 5 seconds to wipe versions">
      <Button size="small" variant="contained" color="success" onClick={() => dispatch({ type: "upToDateClick", now: Date.now() })}>
        Firmware Up To Date
      </Button>
    </Tooltip>
  );

  return (
    <Box component="aside" sx={{ width: 300, flex: "0 0 300px", display: "flex", flexDirection: "column", gap: 2 }}>
      <Panel title="Library Management">
        <Box sx={{ display: "flex", gap: 1 }}>
          <Button
            variant="contained"
            data-unsaved={unsaved}
            aria-describedby={unsaved ? "unsaved-edits" : undefined}
            onClick={() => dispatch({ type: "save" })}
            sx={{ flex: 1 }}
          >
            Save
            {unsaved && (
              <Box component="span" aria-hidden sx={{ ml: 1, width: 8, height: 8, borderRadius: "50%", bgcolor: "warning.light" }} />
            )}
          </Button>
          <Button
            variant="contained"
            aria-disabled={!download}
            onClick={() => download && dispatch({ type: "sync" })}
            sx={{
              flex: 1,
              ...(download ? {} : { bgcolor: "grey.400", cursor: "not-allowed", "&:hover": { bgcolor: "grey.400" }, boxShadow: "none" }),
            }}
          >
            Sync
          </Button>
        </Box>
        {unsaved && (
          <Typography id="unsaved-edits" variant="caption" color="text.secondary" sx={{ display: "block", mt: 0.5 }}>
            Unsaved changes
          </Typography>
        )}
        {state.otherLib && (
          <Alert
            severity="warning"
            role="alert"
            sx={{ mt: 1 }}
            action={
              <Box sx={{ display: "flex", flexDirection: "column", gap: 0.5 }}>
                <Button size="small" color="inherit" onClick={() => dispatch({ type: "reloadOther" })}>
                  Reload
                </Button>
                <Button size="small" color="inherit" onClick={() => dispatch({ type: "keepMine" })}>
                  Keep mine
                </Button>
              </Box>
            }
          >
            {otherWindowText}
          </Alert>
        )}
      </Panel>
      <Panel title="Status" action={firmwareButton}>
        <Box component="dl" sx={{ m: 0 }}>
          <Row label="Serial #" value={download ? v.serialNum : ""} />
          <Row label="Firmware" value={show(v.fwVer)} />
          <Row label="Sound Lib" value={show(v.slibVer)} />
          <Row label="Music Lib" value={show(v.mlibVer)} />
          <Row label="Ex Sound Lib" value={show(v.exSlibVer)} />
          <Row label="Ex Sound Data" value={show(v.exSdataVer)} />
          {state.deviceMode !== "unknown" && <Row label="Storage" value={used !== null ? `${mbText(used)} / ${mbText(importLimitBytes)} MB` : "–"} />}
        </Box>
        {state.deviceMode !== "unknown" && (
          <>
            <LinearProgress
              variant="determinate"
              value={share}
              aria-label="Storage used"
              sx={{
                mt: 0.5,
                height: 4,
                borderRadius: 2,
                bgcolor: "grey.200",
                "& .MuiLinearProgress-bar": { bgcolor: storageColour(used ?? 0, importLimitBytes) },
              }}
            />
            <Box component="dl" sx={{ m: 0 }}>
              <Row label="Module capacity" value={total !== null ? `${toMB(total)} MB` : "–"} />
            </Box>
          </>
        )}
      </Panel>
      <Panel title="Device Mode">
        <Box component="dl" sx={{ m: 0 }}>
          <Row label="Current Mode" value={state.deviceMode.charAt(0).toUpperCase() + state.deviceMode.slice(1)} />
        </Box>
        {state.deviceMode !== "unknown" && (
          <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}>
            <Typography variant="body2" color="text.secondary">
              Download Mode
            </Typography>
            <FormControlLabel
              labelPlacement="start"
              label={download ? "Enabled" : "Disabled"}
              control={
                <Switch
                  checked={download}
                  onChange={(e) => dispatch({ type: "flipMode", on: e.target.checked })}
                  slotProps={{ input: { "aria-label": "Download Mode" } }}
                />
              }
              sx={{ mr: 0 }}
            />
          </Box>
        )}
      </Panel>
      <Notices notices={state.notices} dispatch={dispatch} />
    </Box>
  );
}
