// The peer of the citation benchmark: the same host script and citeproc-js under node,
// on the same request. Prints one line of JSON: the milliseconds of each timed run.
"use strict";
const fs = require("fs");
const [citeprocPath, processorPath, localesDir, requestPath, stylePath, runsText] = process.argv.slice(2);
globalThis.CSL = require(citeprocPath);
globalThis.__paperloomLocale = (lang) => {
  try {
    return fs.readFileSync(`${localesDir}/locales-${lang}.xml`, "utf8");
  } catch (e) {
    const prefix = `locales-${lang}-`;
    const f = fs.readdirSync(localesDir).find((n) => n.startsWith(prefix));
    return f ? fs.readFileSync(`${localesDir}/${f}`, "utf8") : null;
  }
};
(0, eval)(fs.readFileSync(processorPath, "utf8"));
const request = fs.readFileSync(requestPath, "utf8");
const style = fs.readFileSync(stylePath, "utf8");
const t0 = process.hrtime.bigint();
paperloomRender(request, style); // first run: builds the engine
const first = Number(process.hrtime.bigint() - t0) / 1e6;
const runs = [];
for (let i = 0; i < Number(runsText); i++) {
  const t = process.hrtime.bigint();
  paperloomRender(request, style);
  runs.push(Number(process.hrtime.bigint() - t) / 1e6);
}
console.log(JSON.stringify({ first, runs }));
