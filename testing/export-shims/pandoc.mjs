// Pandoc's command line, as the export uses it, over Pandoc's own WebAssembly
// build, for the export tests: real files, standard input and output, and a PDF
// engine run as Pandoc runs it. The WebAssembly build sees only the files handed
// to it, so inputs, resources and outputs are mapped onto flat names and back.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { dirname, extname, isAbsolute, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
if (args.includes("--version")) {
  const version = readFileSync(join(here, "node_modules/pandoc-wasm/pandoc-version.txt"), "utf8").trim();
  process.stdout.write(`pandoc ${version}\nFeatures: +wasm\n`);
  process.exit(0);
}
// Loaded only for a conversion: the version answer stays quick.
const { convert } = await import("pandoc-wasm");

const opts = { standalone: false };
let output = null;
let input = null;
let engine = null;
const engineOpts = [];
const resourcePath = ["."];
const metadata = {};
const variables = {};
const bibliography = [];
const files = {};
let n = 0;
const blob = (path) => new Blob([readFileSync(path)]);
const flat = (path, prefix) => {
  const name = `${prefix}-${n++}${extname(path)}`;
  files[name] = blob(path);
  return name;
};
const keyValue = (text) => {
  const at = text.search(/[:=]/);
  return at < 0 ? [text, true] : [text.slice(0, at), text.slice(at + 1)];
};
for (let i = 0; i < args.length; i++) {
  let a = args[i];
  const value = (name) => (a.includes("=") ? a.slice(a.indexOf("=") + 1) : args[++i]);
  if (a === "-f" || a.startsWith("--from")) opts.from = a === "-f" ? args[++i] : value();
  else if (a === "-t" || a.startsWith("--to")) opts.to = a === "-t" ? args[++i] : value();
  else if (a === "-o" || a.startsWith("--output")) output = a === "-o" ? args[++i] : value();
  else if (a === "--standalone" || a === "-s") opts.standalone = true;
  else if (a === "--toc") opts["table-of-contents"] = true;
  else if (a === "--number-sections") opts["number-sections"] = true;
  else if (a === "--citeproc") opts.citeproc = true;
  else if (a === "--embed-resources") opts["embed-resources"] = true;
  else if (a === "--sandbox") { /* the WebAssembly build reads only the files handed to it */ }
  else if (a === "--mathml") opts["html-math-method"] = { method: "mathml" };
  else if (a.startsWith("--wrap=")) opts.wrap = value();
  else if (a.startsWith("--bibliography=")) bibliography.push(value());
  else if (a.startsWith("--csl=")) opts.csl = flat(value(), "style");
  else if (a.startsWith("--reference-doc=")) opts["reference-doc"] = flat(value(), "reference");
  else if (a.startsWith("--extract-media=")) opts["extract-media"] = resolve(value());
  else if (a.startsWith("--resource-path=")) resourcePath.push(...value().split(":"));
  else if (a.startsWith("--metadata=")) { const [k, v] = keyValue(value()); metadata[k] = v; }
  else if (a.startsWith("--variable=")) { const [k, v] = keyValue(value()); variables[k] = v; }
  else if (a.startsWith("--pdf-engine=")) engine = value();
  else if (a.startsWith("--pdf-engine-opt=")) engineOpts.push(value());
  else if (a.startsWith("-")) { process.stderr.write(`Unknown option ${a}\n`); process.exit(2); }
  else input = a;
}
if (bibliography.length) opts.bibliography = bibliography.map((b) => flat(b, "bib"));
if (Object.keys(metadata).length) opts.metadata = metadata;
if (Object.keys(variables).length) opts.variables = variables;

const findResource = (target) => {
  if (isAbsolute(target)) return existsSync(target) ? target : null;
  for (const dir of resourcePath) {
    const p = resolve(dir, target);
    if (existsSync(p) && statSync(p).isFile()) return p;
  }
  return null;
};
let stdin = null;
if (input) {
  const name = `input-${n++}${extname(input)}`;
  files[name] = blob(input);
  opts["input-files"] = [name];
} else {
  stdin = readFileSync(0, "utf8");
  // Images of a tree handed over on standard input are read from disk here,
  // except for Typst, which reads them itself below its root, and for the text
  // formats, which only name them (as Pandoc writes them without --extract-media).
  const namesOnly = /^(latex|markdown|gfm|commonmark)/.test(opts.to ?? "") && !opts["extract-media"];
  if (opts.from === "json" && opts.to !== "typst" && !namesOnly) {
    const tree = JSON.parse(stdin);
    const visit = (v) => {
      if (Array.isArray(v)) return v.forEach(visit);
      if (!v || typeof v !== "object") return;
      if (v.t === "Image" && Array.isArray(v.c) && Array.isArray(v.c[2]) && typeof v.c[2][0] === "string") {
        const found = findResource(v.c[2][0]);
        if (found) v.c[2][0] = flat(found, "image");
      }
      Object.values(v).forEach(visit);
    };
    visit(tree.blocks);
    stdin = JSON.stringify(tree);
  }
}

const pdf = output && extname(output).toLowerCase() === ".pdf" && engine;
const binaryOut = ["docx", "odt", "epub"].includes(opts.to);
if (output && !pdf) opts["output-file"] = `output-${n++}${extname(output) || ".out"}`;
const result = await convert(opts, stdin, files);
for (const w of result.warnings ?? []) {
  if (w.verbosity === "WARNING") process.stderr.write(`[WARNING] ${w.pretty ?? w.message}\n`);
}
if (result.stderr) process.stderr.write(result.stderr.endsWith("\n") ? result.stderr : `${result.stderr}\n`);
for (const [path, data] of Object.entries(result.mediaFiles ?? {})) {
  const target = `/${path}`;
  if (!opts["extract-media"] || !target.startsWith(opts["extract-media"])) continue;
  mkdirSync(dirname(target), { recursive: true });
  writeFileSync(target, Buffer.from(await data.arrayBuffer()));
}
if (/^(ERROR|Error|pandoc: )/m.test(result.stderr ?? "")) process.exit(1);

if (pdf) {
  // As Pandoc does: the Typst text goes to the engine, which writes the PDF.
  const rootOpt = engineOpts.find((o) => o.startsWith("--root="));
  const root = rootOpt ? rootOpt.slice(7) : dirname(resolve(output));
  const source = join(root, `.pandoc-${process.pid}.typ`);
  writeFileSync(source, result.stdout);
  const run = spawnSync(engine, ["compile", ...engineOpts, source, resolve(output)], { stdio: ["ignore", "inherit", "inherit"] });
  try { unlinkSync(source); } catch { /* gone already */ }
  process.exit(run.status ?? 1);
}
if (output) {
  const made = result.files[opts["output-file"]];
  if (!made) process.exit(1);
  writeFileSync(output, Buffer.from(await made.arrayBuffer()));
} else {
  process.stdout.write(binaryOut ? "" : result.stdout);
}
