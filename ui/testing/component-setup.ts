// The component tests wait for what a page shows (waitFor, findBy…). Testing
// Library gives up after one second, which a loaded machine (CI runs these beside
// the whole application's run) passes now and then before a page has rendered;
// a page that never shows what is awaited still fails, only later. (Each test
// may take 30 s for the same reason: vite.config.ts.)
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
