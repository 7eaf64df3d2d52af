import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QuickEntryBar } from "../features/quickEntry/QuickEntryBar";
import { memoryKV } from "../lib/memoryKV";
import { applyTheme } from "../lib/theme";
import { createHost } from "../host";
import "../style.css";
import "../features/quickEntry/quickEntry.css";

const host = createHost();

// The bar follows the main windows' colour scheme, which they keep in the
// shared local storage, and the system's when that says "system".
const kv = (() => {
  try {
    return window.localStorage;
  } catch {
    return memoryKV();
  }
})();
applyTheme(kv);
window.addEventListener("storage", () => applyTheme(kv));
matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", () => applyTheme(kv));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QuickEntryBar host={host} />
  </StrictMode>,
);
