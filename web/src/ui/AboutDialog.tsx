import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import DialogTitle from "@mui/material/DialogTitle";
import Typography from "@mui/material/Typography";
import { useEffect, useId, useState } from "react";

// What the web host answers at aboutPath: the program's version, its licence and the notices of
// the libraries it uses and the packages this page bundles.
export const aboutPath = "/about.json";

export interface About {
  name: string;
  version: string;
  license: string;
  notices: string;
}

type Loaded = { about: About } | { error: string } | null;

export async function fetchAbout(): Promise<About> {
  const res = await fetch(aboutPath, { cache: "no-cache" });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const about = (await res.json()) as Partial<About>;
  if (typeof about.version !== "string" || typeof about.license !== "string" || typeof about.notices !== "string") {
    throw new Error("the answer is not an About record");
  }
  return { name: about.name ?? "Quillon", version: about.version, license: about.license, notices: about.notices };
}

const textBox = {
  m: 0,
  p: 1.5,
  maxHeight: 240,
  overflow: "auto",
  bgcolor: "grey.100",
  borderRadius: 1,
  fontSize: "0.75rem",
  whiteSpace: "pre-wrap",
  wordBreak: "break-word",
} as const;

// `pageVersion` is this page's own, shown beside the program's so that neither is taken for the other.
export default function AboutDialog(props: { open: boolean; onClose: () => void; pageVersion: string }) {
  const { open, onClose, pageVersion } = props;
  const titleId = useId();
  const [loaded, setLoaded] = useState<Loaded>(null);
  useEffect(() => {
    if (!open) return;
    let current = true;
    fetchAbout().then(
      (about) => current && setLoaded({ about }),
      (err: unknown) => current && setLoaded({ error: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      current = false;
    };
  }, [open]);

  return (
    <Dialog open={open} onClose={onClose} aria-labelledby={titleId} maxWidth="md" fullWidth>
      <DialogTitle id={titleId}>About Quillon</DialogTitle>
      <DialogContent>
        {loaded === null && <Typography role="status">Loading...</Typography>}
        {loaded && "error" in loaded && (
          <Typography role="alert">The licence notices could not be loaded ({loaded.error}).</Typography>
        )}
        {loaded && "about" in loaded && (
          <>
            <Typography sx={{ mb: 2 }}>
              Version {loaded.about.version} (page {pageVersion})
            </Typography>
            <Typography variant="subtitle2" component="h3">
              Licence
            </Typography>
            <Box component="pre" tabIndex={0} aria-label="Licence" sx={{ ...textBox, mb: 2 }}>
              {loaded.about.license}
            </Box>
            <Typography variant="subtitle2" component="h3">
              Third-party notices
            </Typography>
            <Box component="pre" tabIndex={0} aria-label="Third-party notices" sx={textBox}>
              {loaded.about.notices}
            </Box>
          </>
        )}
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose}>Close</Button>
      </DialogActions>
    </Dialog>
  );
}
