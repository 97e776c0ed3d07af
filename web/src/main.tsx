import { startTransition, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { activeLanguage } from "./i18n";
import { prepareFormats } from "./lib/format";
import "./index.css";

// The first drawing is a transition, so that React yields to the browser between pieces of
// it instead of holding the page in one long task.
const root = createRoot(document.getElementById("root")!);
startTransition(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
// A task of its own, after the first drawing's.
setTimeout(() => prepareFormats(activeLanguage()), 0);
