import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import App from "./App";
import { WebAudioPlayer } from "./audio/player";
import { hasUnsavedEdits } from "./state/library";
import { Session, reloadOnce } from "./state/session";

const session = new Session({ player: new WebAudioPlayer() });
session.start();
reloadOnce(window.sessionStorage, () => window.location.reload());
// Leaving or reloading the page with unsaved edits asks first.
window.addEventListener("beforeunload", (e) => {
  if (!hasUnsavedEdits(session.state)) return;
  e.preventDefault();
  e.returnValue = "";
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App session={session} />
  </StrictMode>,
);
