import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import DialogContentText from "@mui/material/DialogContentText";
import DialogTitle from "@mui/material/DialogTitle";
import Typography from "@mui/material/Typography";
import { useId, useMemo } from "react";
import { type PadPlace, placesText, waveUsage } from "../state/kits";
import type { Action } from "../state/reducer";
import { type State, displayName } from "../state/model";

type Dispatch = (a: Action) => void;

// One pass over the kits for the whole list, again only when a pad changes.
export function useWaveUsage(state: State): { usage: Map<string, PadPlace[]>; pending: Set<string> } {
  const { kitPads, kitNames, totalKits, pendingImports } = state;
  const usage = useMemo(() => waveUsage({ kitPads, kitNames, totalKits }), [kitPads, kitNames, totalKits]);
  const pending = useMemo(() => new Set(pendingImports), [pendingImports]);
  return { usage, pending };
}

export function usageText(count: number): string {
  return count === 0 ? "Unused" : count === 1 ? "1 pad" : `${count} pads`;
}

// How many pads use a row's sample; its tooltip says which. A sample whose import has not been
// answered yet is not in the library, and "Remove unused" leaves it alone.
export function UsageBadge({ places, pending }: { places: PadPlace[] | undefined; pending: boolean }) {
  const count = places?.length ?? 0;
  if (pending && count === 0) {
    return (
      <Typography component="span" variant="caption" data-testid="usage" title="Waiting for the service to take this sample" sx={{ ml: "auto", flex: "0 0 auto", px: 0.75, color: "text.secondary", fontStyle: "italic" }}>
        Importing
      </Typography>
    );
  }
  return (
    <Typography
      component="span"
      variant="caption"
      data-testid="usage"
      title={count === 0 ? "No pad uses this sample" : `Used on ${placesText(places!)}`}
      sx={{
        ml: "auto",
        flex: "0 0 auto",
        px: 0.75,
        borderRadius: 1,
        lineHeight: 1.6,
        fontWeight: 500,
        color: count === 0 ? "text.secondary" : "#4a148c",
        bgcolor: count === 0 ? "grey.200" : "rgba(123, 31, 162, 0.12)",
      }}
    >
      {usageText(count)}
    </Typography>
  );
}

export function RemoveUnusedButton({ dispatch }: { dispatch: Dispatch }) {
  return (
    <Button size="small" variant="text" color="warning" onClick={() => dispatch({ type: "askRemoveUnused" })} sx={{ py: 0, minWidth: 0 }}>
      Remove unused
    </Button>
  );
}

// The confirmation lists every sample that goes; closing it otherwise than by a button cancels.
export function RemoveUnusedDialog({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const titleId = useId();
  const names = state.removeUnusedAsk;
  const cancel = () => dispatch({ type: "cancelRemoveUnused" });
  return (
    <Dialog open={names !== null} onClose={cancel} aria-labelledby={titleId}>
      <DialogTitle id={titleId}>Remove Unused Samples</DialogTitle>
      <DialogContent>
        <DialogContentText>
          {names?.length === 1 ? "No pad of any kit uses this sample. Delete it from the library?" : `No pad of any kit uses these ${names?.length ?? 0} samples. Delete them from the library?`}
        </DialogContentText>
        <Box component="ul" aria-label="Samples to delete" tabIndex={0} sx={{ mt: 1, mb: 0, pl: 3, maxHeight: 240, overflowY: "auto" }}>
          {names?.map((n) => (
            <Typography component="li" variant="body2" key={n} title={n}>
              {displayName(n)}
            </Typography>
          ))}
        </Box>
      </DialogContent>
      <DialogActions>
        <Button onClick={cancel}>Cancel</Button>
        <Button variant="contained" color="warning" onClick={() => dispatch({ type: "confirmRemoveUnused" })}>
          Delete
        </Button>
      </DialogActions>
    </Dialog>
  );
}
