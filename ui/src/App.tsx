import { useEffect, useRef, useState } from "react";
import type { Host } from "./host";

interface TaskSnapshot {
  id: string;
  kind?: string;
  label?: string;
  status?: string;
}

interface EventLine {
  seq: number;
  name: string;
  payload: string;
}

const SHOWN_EVENTS = [
  "task:update",
  "workspace:changed",
  "pipeline:progress",
  "window:fullscreen-changed",
  "app:new-window",
  "app:close-tab",
  "pl:main-window:external-nav",
  "pl:settings-changed",
];

export function App({ host }: { host: Host }) {
  const [platform, setPlatform] = useState<string>("");
  const [bridgeError, setBridgeError] = useState<string>("");
  const [tasks, setTasks] = useState<Map<string, TaskSnapshot>>(new Map());
  const [events, setEvents] = useState<EventLine[]>([]);
  const [watchId, setWatchId] = useState<number | null>(null);
  const [watchError, setWatchError] = useState<string>("");
  const [fresh, setFresh] = useState<boolean | null>(null);
  const seq = useRef(0);
  const library = host.meta.defaultLibrary;

  useEffect(() => {
    const offs = SHOWN_EVENTS.map((name) =>
      host.listen(name, (payload) => {
        seq.current += 1;
        const line = { seq: seq.current, name, payload: JSON.stringify(payload) };
        setEvents((old) => [line, ...old].slice(0, 50));
        if (name === "task:update" && payload && typeof payload === "object") {
          const t = payload as TaskSnapshot;
          setTasks((old) => new Map(old).set(t.id, t));
        }
      }),
    );
    // A second start of the program asks the focused window to open another one.
    offs.push(
      host.listen<string>("app:new-window", (label) => {
        if (label === host.meta.label) host.commands.appOpenNewWindow().catch((err) => setBridgeError(String(err)));
      }),
    );
    host.commands
      .windowTakeFresh<boolean>()
      .then(setFresh)
      .catch(() => {});
    host.commands
      .appPlatform<string>()
      .then(setPlatform)
      .catch((err) => setBridgeError(String(err)));
    void host.loadCapabilities();
    host.commands
      .taskList<TaskSnapshot[]>()
      .then((list) =>
        setTasks((old) => {
          // Updates that arrived before the list win over it.
          const merged = new Map<string, TaskSnapshot>();
          for (const t of list ?? []) merged.set(t.id, t);
          for (const [id, t] of old) merged.set(id, t);
          return merged;
        }),
      )
      .catch(() => {});
    return () => offs.forEach((off) => off());
  }, [host]);

  useEffect(() => {
    if (!library) return;
    let id: number | null = null;
    let cancelled = false;
    host
      .watchWorkspace(library)
      .then((got) => {
        if (cancelled) void host.unwatchWorkspace(got);
        else {
          id = got;
          setWatchId(got);
        }
      })
      .catch((err) => setWatchError(String(err)));
    return () => {
      cancelled = true;
      if (id !== null) void host.unwatchWorkspace(id);
    };
  }, [host, library]);

  return (
    <main className="start">
      <header>
        <h1>Orvanta</h1>
        <span className="meta">
          {host.meta.version && <>version {host.meta.version} · </>}window <b id="window-label">{host.meta.label}</b>
          {fresh && <span id="fresh-window"> · new window</span>}
        </span>
      </header>
      <section>
        <h2>Native bridge</h2>
        <p>
          Platform: <b id="bridge-status">{platform || (bridgeError ? "unavailable" : "…")}</b>
          {bridgeError && <span className="error"> {bridgeError}</span>}
        </p>
        <button id="new-window" onClick={() => host.commands.appOpenNewWindow().catch((e) => setBridgeError(String(e)))}>
          New window
        </button>
      </section>
      <section>
        <h2>Library</h2>
        <p>
          <code id="library-path">{library || "no library"}</code>
        </p>
        <p>
          Watching: <b id="watch-status">{watchId !== null ? `yes (#${watchId})` : watchError ? "no" : "…"}</b>
          {watchError && <span className="error"> {watchError}</span>}
        </p>
      </section>
      <section>
        <h2>Tasks</h2>
        {tasks.size === 0 ? (
          <p className="muted">No background tasks.</p>
        ) : (
          <ul id="tasks">
            {[...tasks.values()].map((t) => (
              <li key={t.id}>
                {t.label ?? t.kind ?? t.id} <span className="muted">{t.status}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section>
        <h2>Events</h2>
        <ol id="events">
          {events.map((e) => (
            <li key={e.seq} data-event={e.name}>
              <b>{e.name}</b> <code>{e.payload}</code>
            </li>
          ))}
        </ol>
      </section>
    </main>
  );
}
