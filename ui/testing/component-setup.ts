// The component tests wait for what a page shows (waitFor, findBy…) as long as
// every suite waits (async-timeout.ts). (Each test may take 30 s for the same
// reason: vite.config.ts.)
import { cleanup, configure } from "@testing-library/react";
import { afterAll, afterEach, vi } from "vitest";
import { ASYNC_TIMEOUT_MS } from "./async-timeout";

configure({ asyncUtilTimeout: ASYNC_TIMEOUT_MS });

// Most component files share one page and one set of loaded modules per worker
// (vite.config.ts): a fresh page and module graph for every file cost more than
// the tests themselves. This file runs again before each file, and undoes here
// what a test leaves behind, rather than letting the next test or file see it:
// after every test its rendered trees, whatever else went into the page (menus
// and dialogs appended to the body, markup written straight into it, classes on
// the page), the window's and document's listeners the application's code added
// and did not take away, fake clocks, and loads still under way; after every
// file the globals it replaced, the storage, the address and title, and what it
// defined on the navigator (a clipboard).
interface Pristine {
  url: string;
  title: string;
  html: [string, string][];
  body: [string, string][];
  navigator: Map<PropertyKey, PropertyDescriptor>;
  listeners: { target: EventTarget; type: string; listener: EventListenerOrEventListenerObject; capture: boolean }[];
}

const attributes = (el: Element): [string, string][] => [...el.attributes].map((a) => [a.name, a.value]);
const ownProperties = (o: object) => new Map(Reflect.ownKeys(o).map((k) => [k, Reflect.getOwnPropertyDescriptor(o, k)!]));

// What the application adds to the window and the document lives as long as the
// page does: its services and open documents are made once per window. Tests make
// them anew each time, so the listeners of earlier tests' services are taken
// away. Only the application's own (not the test's, not a library's: React
// listens to the document once and remembers that it does).
const APP_SOURCE = /\/ui\/src\/(?![^\s:)]*\.test\.tsx?:)[^\s:)]+:\d+:\d+/;
function recordListeners(into: Pristine["listeners"]) {
  for (const target of [window, document] as EventTarget[]) {
    const add = target.addEventListener;
    target.addEventListener = function (this: EventTarget, type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) {
      // The frame after this one is the caller.
      if (listener && APP_SOURCE.test(new Error().stack?.split("\n")[2] ?? "")) {
        into.push({ target, type, listener, capture: typeof options === "boolean" ? options : !!options?.capture });
      }
      return add.call(this, type, listener, options);
    };
  }
}

// Taken once per worker, when the page is still as the environment made it.
const PRISTINE = Symbol.for("paperloom.testing.pristinePage");
const pristine: Pristine = ((globalThis as Record<symbol, Pristine | undefined>)[PRISTINE] ??= (() => {
  const p: Pristine = {
    url: location.href,
    title: document.title,
    html: attributes(document.documentElement),
    body: attributes(document.body),
    navigator: ownProperties(navigator),
    listeners: [],
  };
  recordListeners(p.listeners);
  return p;
})());

function setAttributes(el: Element, wanted: [string, string][]) {
  for (const name of el.getAttributeNames()) if (!wanted.some(([n]) => n === name)) el.removeAttribute(name);
  for (const [name, value] of wanted) if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setOwnProperties(o: object, wanted: Map<PropertyKey, PropertyDescriptor>) {
  for (const key of Reflect.ownKeys(o)) if (!wanted.has(key)) Reflect.deleteProperty(o, key);
  for (const [key, d] of wanted) {
    const now = Reflect.getOwnPropertyDescriptor(o, key);
    if (!now || now.value !== d.value || now.get !== d.get || now.set !== d.set) Reflect.defineProperty(o, key, d);
  }
}

// A page or a library loaded on demand (a lazy page, pdf.js) may still be
// loading when its test ends. With the module graph shared, that load would run
// on into the next test or file, beside their own imports of the same modules,
// and two loads of modules that import each other can wait on one another for
// good (a page that never appears, a load cut off when the worker ends). So a
// test ends when what it started loading has loaded.
interface ModuleNode { evaluated: boolean; promise?: Promise<unknown> }
function modulesLoading(): Promise<unknown>[] {
  const worker = (globalThis as { __vitest_worker__?: { evaluatedModules?: { idToModuleMap: Map<string, ModuleNode> } } }).__vitest_worker__;
  const modules = worker?.evaluatedModules?.idToModuleMap;
  if (!modules) throw new Error("component-setup: Vitest's module list is not where it was; see settleModuleLoads");
  return [...modules.values()].flatMap((m) => (m.promise && !m.evaluated ? [m.promise] : []));
}
async function settleModuleLoads() {
  for (let loading = modulesLoading(); loading.length; loading = modulesLoading()) await Promise.allSettled(loading);
}

afterEach(async () => {
  cleanup();
  await settleModuleLoads();
  vi.useRealTimers();
  for (const { target, type, listener, capture } of pristine.listeners.splice(0)) target.removeEventListener(type, listener, capture);
  document.body.replaceChildren();
  setAttributes(document.body, pristine.body);
  setAttributes(document.documentElement, pristine.html);
});

afterAll(() => {
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  localStorage.clear();
  sessionStorage.clear();
  if (location.href !== pristine.url) history.replaceState(null, "", pristine.url);
  document.title = pristine.title;
  setOwnProperties(navigator, pristine.navigator);
});
