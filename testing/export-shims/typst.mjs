// `typst --version` and `typst compile [--root DIR] [--font-path DIR] INPUT OUTPUT`
// over Typst's Node compiler, for the export tests. The root confines what the
// document may read, as Typst's own command line does.
import { writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";

const args = process.argv.slice(2);
if (args[0] === "--version" || args[0] === "-V") {
  process.stdout.write("typst 0.14.2 (typst.ts 0.7.0)\n");
  process.exit(0);
}
if (args[0] !== "compile" && args[0] !== "c") {
  process.stderr.write("error: only `compile` is offered here\n");
  process.exit(2);
}
let root = null;
const fonts = ["/usr/share/fonts"];
const files = [];
for (let i = 1; i < args.length; i++) {
  const a = args[i];
  if (a === "--root") root = args[++i];
  else if (a.startsWith("--root=")) root = a.slice(7);
  else if (a === "--font-path") fonts.push(args[++i]);
  else if (a.startsWith("--font-path=")) fonts.push(a.slice(12));
  else if (a.startsWith("-")) { process.stderr.write(`error: unexpected argument '${a}'\n`); process.exit(2); }
  else files.push(a);
}
if (files.length !== 2) {
  process.stderr.write("error: give the input and the output file\n");
  process.exit(2);
}
const { NodeCompiler } = await import("@myriaddreamin/typst-ts-node-compiler");
const input = resolve(files[0]);
const workspace = resolve(root ?? dirname(input));
const compiler = NodeCompiler.create({ workspace, fontArgs: [{ fontPaths: fonts }] });
const run = compiler.compile({ mainFilePath: input });
const say = (kind, e) => {
  for (const d of e?.shortDiagnostics ?? []) process.stderr.write(`${kind}: ${d.message}${d.path ? ` (${d.path})` : ""}\n`);
};
say("warning", run.takeWarnings());
if (run.hasError() || !run.result) {
  say("error", run.takeDiagnostics() ?? run.takeError());
  process.exit(1);
}
writeFileSync(resolve(files[1]), compiler.pdf(run.result));
