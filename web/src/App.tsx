import Box from "@mui/material/Box";
import CssBaseline from "@mui/material/CssBaseline";
import { ThemeProvider, createTheme } from "@mui/material/styles";
import { useCallback, useMemo, useState, useSyncExternalStore } from "react";
import { type Edits, noEdits } from "./audio/edits";
import type { DropBatch } from "./audio/folder";
import { type Decoded, type Source, decodeFile, finishImport } from "./audio/importer";
import { encodeWavInt16, fromBase64, readPcm16Mono, toBase64 } from "./audio/wav";
import Header from "./Header";
import { type State, displayName } from "./state/model";
import type { Action, ImportFile } from "./state/reducer";
import type { Session } from "./state/session";
import Dialogs from "./ui/Dialogs";
import EditDialog from "./ui/EditDialog";
import { type ImportPrefs, loadPrefs, savePrefs } from "./ui/importPrefs";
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

interface PendingImport {
  decoded: Decoded[];
  batch?: DropBatch;
}

const storage = () => (typeof window === "undefined" ? undefined : window.localStorage);

function Main({ session }: { session: Session }) {
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const dispatch = session.dispatch as (a: Action) => void;
  const [prefs, setPrefsState] = useState<ImportPrefs>(() => loadPrefs(storage()));
  const setPrefs = useCallback((p: ImportPrefs) => {
    setPrefsState(p);
    savePrefs(storage(), p);
  }, []);
  // Files read and waiting for the user's edits.
  const [pending, setPending] = useState<PendingImport | null>(null);

  const send = useCallback(
    (decoded: Decoded[], edits: Edits, batch?: DropBatch) => {
      const ready: ImportFile[] = [];
      const refused: string[] = [];
      let converted = 0;
      decoded.forEach((d, i) => {
        if (d.asIs) ready.push(d.asIs);
        if (d.source) ready.push(finishImport(d.source, edits, i + 1));
        if (d.error) refused.push(d.error);
        if (d.source?.note) converted++;
        if (batch) return;
        if (d.source?.note) dispatch({ type: "notify", text: d.source.note, severity: "info" });
        if (d.error) dispatch({ type: "notify", text: d.error, severity: "error" });
      });
      if (batch) dispatch({ type: "importFiles", files: ready, batch: { label: batch.label, converted, refused, skipped: batch.skipped } });
      else if (ready.length) dispatch({ type: "importFiles", files: ready });
    },
    [dispatch],
  );
  useUndoKeys(dispatch);

  const onImport = useCallback(
    async (files: File[], batch?: DropBatch) => {
      const decoded: Decoded[] = [];
      for (const f of files) decoded.push(await decodeFile(f.name, new Uint8Array(await f.arrayBuffer())));
      // Files chosen while the dialog is open join the files it holds.
      if (prefs.ask && decoded.some((d) => d.source)) setPending((p) => (p ? { decoded: [...p.decoded, ...decoded], batch: p.batch ?? batch } : { decoded, batch }));
      else send(decoded, noEdits, batch);
    },
    [prefs.ask, send],
  );

  const importSources = useMemo(() => (pending ? pending.decoded.flatMap((d) => (d.source ? [d.source] : [])) : []), [pending]);
  return (
    <>
      <Box component="main" sx={{ display: "flex", gap: 3, p: 2, alignItems: "flex-start", height: "calc(100vh - 56px)", minHeight: 640 }}>
        <WaveList state={state} dispatch={dispatch} onImport={onImport} prefs={prefs} onPrefs={setPrefs} />
        <Box sx={{ flex: 1, minWidth: 480, maxWidth: 720, mx: "auto" }}>
          <PadGrid state={state} dispatch={dispatch} />
          <KitSelector state={state} dispatch={dispatch} />
          <KitTools state={state} dispatch={dispatch} />
        </Box>
        <RightColumn state={state} dispatch={dispatch} />
      </Box>
      <Dialogs state={state} dispatch={dispatch} />
      <RemoveUnusedDialog state={state} dispatch={dispatch} />
      <EditDialog
        open={pending !== null}
        title={importSources.length === 1 ? `Import ${importSources[0].fileName}` : `Import ${importSources.length} files`}
        items={importSources}
        initial={prefs.edits}
        confirmLabel="Import"
        offerKeep
        onConfirm={(edits, keep) => {
          if (keep) setPrefs({ ...prefs, edits });
          if (pending) send(pending.decoded, edits, pending.batch);
          setPending(null);
        }}
        onCancel={() => setPending(null)}
      />
      <LibraryEditor state={state} dispatch={dispatch} />
    </>
  );
}

// A sample of the library, fetched from the service, edited and put back under its own name.
// It starts from no edits: the import's defaults are for new files, not for one already tuned.
function LibraryEditor({ state, dispatch }: { state: State; dispatch: (a: Action) => void }) {
  const editing = state.editing;
  const fileName = editing?.fileName ?? "";
  const data = editing?.data ?? null;
  // The service sends the sample with its fill to whole blocks: only its own data is edited.
  const dataBytes = state.details[fileName]?.dataBytes;
  const source = useMemo((): Source | "unreadable" | null => {
    if (data === null) return null;
    const pcm = readPcm16Mono(fromBase64(data));
    if (!pcm || pcm.rate <= 0) return "unreadable";
    const n = dataBytes === undefined ? pcm.samples.length : Math.min(pcm.samples.length, Math.floor(dataBytes / 2));
    return { fileName, rate: pcm.rate, steps: pcm.samples.subarray(0, n) };
  }, [data, dataBytes, fileName]);
  const status = source === null ? "Reading the sample..." : source === "unreadable" ? "This sample is not 16-bit mono PCM and cannot be edited here." : undefined;
  return (
    <EditDialog
      open={editing !== null}
      title={`Edit ${displayName(fileName)}`}
      items={source && source !== "unreadable" ? [source] : []}
      status={status}
      initial={noEdits}
      confirmLabel="Replace"
      offerKeep={false}
      onConfirm={(edits) => {
        if (!source || source === "unreadable") return;
        // The old sample's own bytes, to put back if the service refuses the edited one.
        const oldData = toBase64(encodeWavInt16(Int16Array.from(source.steps), source.rate));
        const newData = finishImport(source, edits).base64;
        dispatch({ type: "replaceWave", fileName, oldData, newData });
      }}
      onCancel={() => dispatch({ type: "closeEdit" })}
    />
  );
}
