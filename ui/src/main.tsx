import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { decideLink } from "./bridge";
import { createHost } from "./host";
import "./style.css";

const host = createHost();
window.pl = host;

// Links never take the window away from the application: web addresses open in
// the system browser, other paths of our own origin do nothing.
document.addEventListener(
  "click",
  (event) => {
    const anchor = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!anchor) return;
    const decision = decideLink(anchor.getAttribute("href") ?? "", location.href);
    if (decision === "page") return;
    event.preventDefault();
    if (decision === "system") void openExternal(anchor.href);
  },
  true,
);

// window.open never makes a window of the page's own: web addresses go to the
// system browser, everything else is left alone.
const openExternal = (url: string) =>
  host.invoke("shell_open_external", { url }).catch((err) => {
    console.error("[external-url-guard] openExternal failed:", err);
  });
window.open = ((url?: string | URL) => {
  const href = url === undefined ? "" : String(url);
  if (decideLink(href, location.href) === "system") void openExternal(new URL(href, location.href).href);
  return null;
}) as typeof window.open;

host.listen<string>("pl:main-window:external-nav", (url) => {
  if (decideLink(url, location.href) === "system") void openExternal(url);
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App host={host} />
  </StrictMode>,
);
