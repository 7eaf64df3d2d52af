import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "../app/ErrorBoundary";
import { Root } from "../app/Root";
import { createServices, ServicesContext, storage } from "../app/services";
import { api, errorText } from "../bridge/api";
import { nativeBuilt } from "../bridge/pendingCommands";
import { decideLink } from "../bridge";
import { linkFailureNotice } from "../bridge/linkGuard";
import { createHost } from "../host";
import { installOverlayScrollbars } from "../lib/overlayScrollbars";
import { applyTheme, preloadMonoFont } from "../lib/theme";
import { installNativeDrops } from "../stores/nativeDrops";
import { keychainNotice, keychainReadNotice, PrefsMirror, restorePrefs } from "../stores/mirror";
import "../style.css";

const host = createHost();
window.pl = host;

// Links never take the window away from the application: web addresses open in
// the system browser, other paths of our own origin do nothing.
// Told once the services exist: a link that did not open is said in a notice.
let linkFailed: ((url: string, err: unknown) => void) | null = null;
const openExternal = (url: string) =>
  host.invoke("shell_open_external", { url }).catch((err) => {
    console.warn("[external-url-guard] openExternal failed:", err);
    linkFailed?.(url, err);
  });

function installLinkGuard(): void {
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
  // window.open never makes a window of the page's own.
  window.open = ((url?: string | URL) => {
    const href = url === undefined ? "" : String(url);
    if (decideLink(href, location.href) === "system") void openExternal(new URL(href, location.href).href);
    return null;
  }) as typeof window.open;
  host.listen<string>("pl:main-window:external-nav", (url) => {
    if (decideLink(url, location.href) === "system") void openExternal(url);
  });
}

async function start(): Promise<void> {
  const kv = storage();
  const native = api(host);
  const inShell = typeof window.__plWindow === "object";
  let mirror: PrefsMirror | null = null;
  const readFailures: unknown[] = [];
  // Preferences the native side keeps come back after a reset of the web view's storage.
  if (inShell && kv === window.localStorage) {
    await restorePrefs(kv, {
      getPrefs: native.getPrefs, setPrefs: native.setPrefs, secretGet: native.secretGet, secretSet: native.secretSet,
      secretDelete: native.secretDelete,
    }, 4000, (err) => readFailures.push(err));
    mirror = new PrefsMirror(kv, {
      getPrefs: native.getPrefs, setPrefs: native.setPrefs, secretGet: native.secretGet, secretSet: native.secretSet,
      secretDelete: native.secretDelete,
    });
    mirror.install(window.localStorage);
  }
  const services = createServices(host, kv);
  linkFailed = (url, err) => services.notices.push(linkFailureNotice(url, errorText(err)));
  if (mirror) mirror.onSecretError = (err) => services.notices.push(keychainNotice(err));
  for (const err of readFailures.slice(0, 1)) services.notices.push(keychainReadNotice(err));
  // Error capture comes first, so that everything after it is covered.
  services.errors.install(window);
  void host.loadCapabilities().then((caps) => document.documentElement.setAttribute("data-platform", caps.platform));
  applyTheme(kv);
  matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", () => applyTheme(kv));
  preloadMonoFont(document.fonts);
  installLinkGuard();
  installNativeDrops(host, document, (n) => { services.notices.push(n); });
  installOverlayScrollbars(document);
  const hover = matchMedia("(hover: none)");
  const setTouch = () => document.documentElement.classList.toggle("touch", hover.matches);
  setTouch();
  hover.addEventListener?.("change", setTouch);

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ErrorBoundary errors={services.errors} updates={nativeBuilt("updater_check") ? services.updates : undefined}>
        <ServicesContext.Provider value={services}>
          <Root />
        </ServicesContext.Provider>
      </ErrorBoundary>
    </StrictMode>,
  );
}

void start();
