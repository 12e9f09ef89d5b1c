import Box from "@mui/material/Box";
import CssBaseline from "@mui/material/CssBaseline";
import { ThemeProvider, createTheme } from "@mui/material/styles";
import { useCallback, useSyncExternalStore } from "react";
import { prepareFiles } from "./audio/importer";
import Header from "./Header";
import type { Action, ImportFile } from "./state/reducer";
import type { Session } from "./state/session";
import Dialogs from "./ui/Dialogs";
import KitSelector from "./ui/KitSelector";
import KitTools, { useUndoKeys } from "./ui/KitTools";
import PadGrid from "./ui/PadGrid";
import RightColumn from "./ui/RightColumn";
import { RemoveUnusedDialog } from "./ui/Usage";
import WaveList from "./ui/WaveList";

// Captions are shown exactly as written, not in capitals.
// The warning and info colours darkened from MUI's so that white text on them can be read.
const theme = createTheme({
  palette: { warning: { main: "#c25400" }, info: { main: "#0277bd" } },
  components: { MuiButton: { styleOverrides: { root: { textTransform: "none" } } } },
});

export default function App({ session }: { session?: Session }) {
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <Header />
      {session && <Main session={session} />}
    </ThemeProvider>
  );
}

function Main({ session }: { session: Session }) {
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const dispatch = session.dispatch as (a: Action) => void;
  const onImport = useCallback(
    async (files: File[]) => {
      const prepared = await prepareFiles(files);
      const ready: ImportFile[] = [];
      for (const p of prepared) {
        if (p.file) ready.push(p.file);
        if (p.note) dispatch({ type: "notify", text: p.note, severity: "info" });
        if (p.error) dispatch({ type: "notify", text: p.error, severity: "error" });
      }
      if (ready.length) dispatch({ type: "importFiles", files: ready });
    },
    [dispatch],
  );
  useUndoKeys(dispatch);
  return (
    <>
      <Box component="main" sx={{ display: "flex", gap: 3, p: 2, alignItems: "flex-start", height: "calc(100vh - 56px)", minHeight: 640 }}>
        <WaveList state={state} dispatch={dispatch} onImport={onImport} />
        <Box sx={{ flex: 1, minWidth: 480, maxWidth: 720, mx: "auto" }}>
          <PadGrid state={state} dispatch={dispatch} />
          <KitSelector state={state} dispatch={dispatch} />
          <KitTools state={state} dispatch={dispatch} />
        </Box>
        <RightColumn state={state} dispatch={dispatch} />
      </Box>
      <Dialogs state={state} dispatch={dispatch} />
      <RemoveUnusedDialog state={state} dispatch={dispatch} />
    </>
  );
}
