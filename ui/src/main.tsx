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
    if (decision === "system") {
      host.invoke("shell_open_external", { url: anchor.href }).catch((err) => {
        console.error("[external-url-guard] openExternal failed:", err);
      });
    }
  },
  true,
);

host.listen<string>("pl:main-window:external-nav", (url) => {
  if (decideLink(url, location.href) === "system") {
    host.invoke("shell_open_external", { url }).catch((err) => {
      console.error("[external-url-guard] openExternal failed:", err);
    });
  }
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App host={host} />
  </StrictMode>,
);
