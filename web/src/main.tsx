import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import App from "./App";
import { WebAudioPlayer } from "./audio/player";
import { Session, reloadOnce } from "./state/session";

const session = new Session({ player: new WebAudioPlayer() });
session.start();
reloadOnce(window.sessionStorage, () => window.location.reload());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App session={session} />
  </StrictMode>,
);
