// The unit files share one module graph per worker (vite.config.ts): what a
// test file changed of the clock, the globals or the environment is undone
// when it ends, so that the next file starts as a fresh one would.
import { afterAll, afterEach, vi } from "vitest";
// The waits for background work get the suites' one timeout.
import "./async-timeout";

afterEach(() => {
  vi.useRealTimers();
});

afterAll(() => {
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
});
