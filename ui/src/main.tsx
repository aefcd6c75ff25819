import "@fontsource-variable/archivo/standard.css";
import "virtual:tolvek-tokens.css";
import "./fonts.css";
import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { showWhenWhole } from "./firstFrame";
import { AppRoot } from "./root/AppRoot";

const container = document.getElementById("root");
if (container) {
  showWhenWhole(container);
  createRoot(container).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
