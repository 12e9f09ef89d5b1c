import AppBar from "@mui/material/AppBar";
import Button from "@mui/material/Button";
import Toolbar from "@mui/material/Toolbar";
import Typography from "@mui/material/Typography";
import { useState } from "react";
import AboutDialog from "./ui/AboutDialog";

// The page's own version, shown beside the title.
export const pageVersion = "v1.0.8";

export default function Header() {
  const [aboutOpen, setAboutOpen] = useState(false);
  return (
    <AppBar position="static" color="inherit" elevation={1}>
      <Toolbar variant="dense" sx={{ gap: 1.5, minHeight: 56 }}>
        <img src="/tarvo_logo-02.svg" alt="Morvane Logo" height={36} style={{ height: 36, width: "auto" }} />
        <Typography variant="h6" component="h1" sx={{ fontWeight: 700 }}>
          Quillon
        </Typography>
        <Typography variant="caption" component="span" sx={{ color: "grey.600", alignSelf: "flex-end", mb: 1.5 }}>
          {pageVersion}
        </Typography>
        <Button color="inherit" onClick={() => setAboutOpen(true)} sx={{ ml: "auto" }}>
          About
        </Button>
      </Toolbar>
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} pageVersion={pageVersion} />
    </AppBar>
  );
}
