// How long a test waits for what the code under test does in the background
// (waitFor, findBy…, vi.waitFor, vi.waitUntil): one bound for every suite,
// long enough for a loaded machine (CI runs these beside the whole
// application's run). Testing Library and Vitest give up after one second,
// which such a machine passes now and then before a page has rendered or a
// store has settled; what never comes still fails, only later. A test that
// gives its own timeout keeps it.
import { vi } from "vitest";

export const ASYNC_TIMEOUT_MS = 10_000;

type Options = number | { timeout?: number; interval?: number } | undefined;
const withDefault = (options: Options) =>
  typeof options === "number" ? options : { ...options, timeout: options?.timeout ?? ASYNC_TIMEOUT_MS };

// Set once per worker: the setup files run again before each file of a shared worker.
const MARK = Symbol.for("paperloom.testing.asyncTimeout");
const own = vi as unknown as Record<symbol, boolean | undefined>;
if (!own[MARK]) {
  own[MARK] = true;
  const waitFor = vi.waitFor.bind(vi);
  const waitUntil = vi.waitUntil.bind(vi);
  vi.waitFor = ((callback: Parameters<typeof vi.waitFor>[0], options?: Options) => waitFor(callback, withDefault(options))) as typeof vi.waitFor;
  vi.waitUntil = ((callback: Parameters<typeof vi.waitUntil>[0], options?: Options) => waitUntil(callback, withDefault(options))) as typeof vi.waitUntil;
}
