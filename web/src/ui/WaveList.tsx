import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import InputAdornment from "@mui/material/InputAdornment";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { useRef, useState } from "react";
import type { Action } from "../state/reducer";
import { type State, displayName, filteredWaves } from "../state/model";
import { carriesFiles, carriesWave, draggedWave, waveDragType } from "./dnd";
import { DeleteIcon, PlayIcon, SearchIcon, StopIcon } from "./icons";
import Waveform from "./Waveform";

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
  onImport: (files: File[]) => void;
}

export default function WaveList({ state, dispatch, onImport }: Props) {
  const input = useRef<HTMLInputElement>(null);
  const [overTrash, setOverTrash] = useState(false);
  const [overList, setOverList] = useState(false);
  const shown = filteredWaves(state);

  return (
    <Box component="section" aria-label="Imported Wave Files" sx={{ width: 280, flex: "0 0 280px", display: "flex", flexDirection: "column", gap: 1, minHeight: 0 }}>
      <Typography variant="subtitle1" component="h2" sx={{ fontWeight: 700 }}>
        Imported Wave Files
      </Typography>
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
      <TextField
        size="small"
        placeholder="Search wave files..."
        value={state.search}
        onChange={(e) => dispatch({ type: "setSearch", text: e.target.value })}
        slotProps={{ input: { startAdornment: searchAdornment } }}
      />
      <Box
        data-testid="trash"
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
        }}
      >
        <DeleteIcon fontSize="small" />
        <Typography variant="body2">Drag files here to delete</Typography>
      </Box>
      <Box
        role="list"
        aria-label="Wave files"
        onDragOver={(e) => {
          if (!carriesFiles(e.dataTransfer)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = "copy";
          setOverList(true);
        }}
        onDragLeave={() => setOverList(false)}
        onDrop={(e) => {
          setOverList(false);
          const files = Array.from(e.dataTransfer.files ?? []);
          if (files.length === 0) return;
          e.preventDefault();
          onImport(files);
        }}
        sx={{
          flex: 1,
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
          shown.map((name, i) => {
            const playing = state.audition?.fileName === name;
            return (
              <Box
                key={`${name}-${i}`}
                role="listitem"
                aria-label={name}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData(waveDragType, name);
                  e.dataTransfer.setData("text/plain", name);
                  e.dataTransfer.effectAllowed = "copyMove";
                }}
                sx={{ px: 1, py: 0.75, borderBottom: 1, borderColor: "divider", cursor: "grab", "&:hover": { bgcolor: "action.hover" } }}
              >
                <Box sx={{ display: "flex", alignItems: "center", gap: 0.5 }}>
                  <IconButton
                    size="small"
                    aria-label={playing ? `Stop ${name}` : `Play ${name}`}
                    onClick={() => dispatch({ type: "audition", fileName: name })}
                    sx={{ p: 0.25 }}
                  >
                    {playing ? <StopIcon fontSize="small" /> : <PlayIcon fontSize="small" />}
                  </IconButton>
                  <Typography variant="body2" noWrap title={name} sx={{ fontWeight: 500 }}>
                    {displayName(name)}
                  </Typography>
                </Box>
                <Waveform preview={state.previews[name]} label={name} />
              </Box>
            );
          })
        )}
      </Box>
    </Box>
  );
}
