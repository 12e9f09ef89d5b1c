import Backdrop from "@mui/material/Backdrop";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import DialogContentText from "@mui/material/DialogContentText";
import DialogTitle from "@mui/material/DialogTitle";
import LinearProgress from "@mui/material/LinearProgress";
import Typography from "@mui/material/Typography";
import { useId } from "react";
import type { Action } from "../state/reducer";
import { type State, progressPercent, reConnMax, syncPlanText, timeLeftText } from "../state/model";

type Dispatch = (a: Action) => void;

function Ask(props: {
  open: boolean;
  title: string;
  text: string;
  first: string;
  second: string;
  secondColour?: "warning" | "primary";
  onFirst: () => void;
  onSecond: () => void;
}) {
  // An id of its own, not one made of the title: aria-labelledby takes a list of ids split at
  // spaces, so "Switch to Normal Mode-title" would name no element and leave the dialog unnamed.
  const titleId = useId();
  // Closing otherwise than by a button counts as the first button.
  return (
    <Dialog open={props.open} onClose={props.onFirst} aria-labelledby={titleId}>
      <DialogTitle id={titleId}>{props.title}</DialogTitle>
      <DialogContent>
        <DialogContentText>{props.text}</DialogContentText>
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onFirst}>{props.first}</Button>
        <Button variant="contained" color={props.secondColour ?? "primary"} onClick={props.onSecond}>
          {props.second}
        </Button>
      </DialogActions>
    </Dialog>
  );
}

export default function Dialogs({ state, dispatch }: { state: State; dispatch: Dispatch }) {
  const connecting = state.connectStatus === "Connect" || state.connectStatus === "Closed";
  const percent = progressPercent(state.progress);
  // After the last attempt nothing more is tried unless the user asks.
  const gaveUp = state.connectStatus === "Closed" && state.reconnects >= reConnMax;
  return (
    <>
      {connecting && (
        // Not hidden from screen readers as a backdrop is: it says why the page waits and holds Retry.
        <Backdrop open data-testid="connecting" slotProps={{ root: { "aria-hidden": false } }} sx={{ zIndex: (t) => t.zIndex.modal + 10 }}>
          <Box role="status" sx={{ bgcolor: "white", px: 4, py: 2, borderRadius: 1, boxShadow: 3 }}>
            <Typography>Connecting...</Typography>
            {gaveUp && (
              <>
                <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }}>
                  The service did not answer.
                </Typography>
                <Button variant="contained" size="small" sx={{ mt: 1 }} onClick={() => dispatch({ type: "retryConnect" })}>
                  Retry
                </Button>
              </>
            )}
          </Box>
        </Backdrop>
      )}

      <Dialog open={state.progressShown} aria-labelledby="progress-title" disableEscapeKeyDown>
        <DialogTitle id="progress-title">Updating</DialogTitle>
        <DialogContent sx={{ minWidth: 320 }}>
          <DialogContentText>Updating, please wait...</DialogContentText>
          {state.syncPlan && (
            <Typography variant="body2" sx={{ mt: 1 }} data-testid="sync-plan">
              {syncPlanText(state.syncPlan)}
            </Typography>
          )}
          {state.syncPlan && timeLeftText(state.syncSecondsLeft) !== "" && (
            <Typography variant="body2" color="text.secondary" data-testid="sync-time-left">
              {timeLeftText(state.syncSecondsLeft)}
            </Typography>
          )}
          <Box sx={{ display: "flex", alignItems: "center", gap: 1, mt: 2 }}>
            <LinearProgress variant="determinate" value={percent} sx={{ flex: 1 }} aria-label="Progress" />
            <Typography variant="body2">{`${percent}%`}</Typography>
          </Box>
        </DialogContent>
      </Dialog>

      <Ask
        open={state.confirm === "emptyFiles"}
        title="Empty All Files"
        text="Do you want to empty all the files?"
        first="Cancel"
        second="Confirm"
        secondColour="warning"
        onFirst={() => dispatch({ type: "closeConfirm" })}
        onSecond={() => dispatch({ type: "confirmEmpty" })}
      />
      <Ask
        open={state.confirm === "updateFirmware"}
        title="Update Firmware"
        text="Do you want to update the firmware?"
        first="Cancel"
        second="Confirm"
        onFirst={() => dispatch({ type: "closeConfirm" })}
        onSecond={() => dispatch({ type: "confirmFirmware" })}
      />
      <Ask
        open={state.wipeOpen}
        title="Wipe Version Information"
        text="This will wipe the device's firmware version information so all components may update again. Proceed?"
        first="Cancel"
        second="OK"
        onFirst={() => dispatch({ type: "wipeCancel" })}
        onSecond={() => dispatch({ type: "wipeOk" })}
      />
      <Ask
        open={state.modeSwitchOpen}
        title="Switch to Normal Mode"
        text="Synchronization finished. Do you want to switch the device to Normal mode now?"
        first="Stay in Download"
        second="Switch to Normal"
        onFirst={() => dispatch({ type: "stayInDownload" })}
        onSecond={() => dispatch({ type: "switchToNormal" })}
      />

      <Ask
        open={state.replaceAsk !== false}
        title="Replace the Other Window's Change"
        text="The library was changed in another window. Saving replaces that change with yours. Save anyway?"
        first="Cancel"
        second="Save"
        secondColour="warning"
        onFirst={() => dispatch({ type: "cancelReplace" })}
        onSecond={() => dispatch({ type: "confirmReplace" })}
      />

      <Dialog open={state.errorDialog !== null} onClose={() => dispatch({ type: "closeError" })} aria-labelledby="error-title">
        <DialogTitle id="error-title">Update Failed</DialogTitle>
        <DialogContent>
          <DialogContentText>{state.errorDialog}</DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button variant="contained" onClick={() => dispatch({ type: "closeError" })}>
            OK
          </Button>
        </DialogActions>
      </Dialog>

    </>
  );
}
