import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import type { Action } from "../state/reducer";
import { type State, MAX_KITS, twoDigits } from "../state/model";

export default function KitSelector({ state, dispatch }: { state: State; dispatch: (a: Action) => void }) {
  const selectAll = (e: { currentTarget: HTMLInputElement | HTMLTextAreaElement }) => e.currentTarget.select();
  return (
    <Box sx={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 1, mt: 2, flexWrap: "wrap" }}>
      <Button variant="outlined" size="small" aria-label="Previous kit" onClick={() => dispatch({ type: "prevKit" })} sx={{ minWidth: 40 }}>
        ←
      </Button>
      <Typography variant="subtitle1" component="p" sx={{ fontWeight: 700, fontVariantNumeric: "tabular-nums" }}>
        {`KIT ${twoDigits(state.currentKit)}/${twoDigits(state.totalKits)}`}
      </Typography>
      <Box sx={{ position: "relative" }}>
        {state.nameError && (
          <Typography
            role="alert"
            variant="caption"
            sx={{
              position: "absolute",
              bottom: "100%",
              left: "50%",
              transform: "translateX(-50%)",
              mb: 0.5,
              color: "error.main",
              bgcolor: "white",
              px: 1,
              py: 0.25,
              borderRadius: 0.5,
              boxShadow: 1,
              whiteSpace: "nowrap",
              zIndex: 5,
            }}
          >
            {state.nameError}
          </Typography>
        )}
        <TextField
          size="small"
          value={state.kitNameField}
          onChange={(e) => dispatch({ type: "typeKitName", text: e.target.value })}
          onFocus={selectAll}
          onClick={(e) => (e.target as HTMLInputElement).select?.()}
          onBlur={() => dispatch({ type: "kitNameDone" })}
          onKeyDown={(e) => {
            if (e.key === "Enter") (e.target as HTMLInputElement).blur();
          }}
          slotProps={{ htmlInput: { "aria-label": "Kit name", style: { textAlign: "center" } } }}
          sx={{ width: 110 }}
        />
      </Box>
      {state.totalKits < MAX_KITS && (
        <Button variant="outlined" size="small" onClick={() => dispatch({ type: "addKit" })}>
          + Kit
        </Button>
      )}
      {state.totalKits > 1 && (
        <Button variant="outlined" size="small" color="error" onClick={() => dispatch({ type: "removeKit" })}>
          - Kit
        </Button>
      )}
      <Button variant="outlined" size="small" aria-label="Next kit" onClick={() => dispatch({ type: "nextKit" })} sx={{ minWidth: 40 }}>
        →
      </Button>
    </Box>
  );
}
