// The peer of the layout benchmark: d3-force under node on the same graph with the
// same forces as our solver. Reads the graph file that layout_bench wrote and
// prints one line of JSON: the milliseconds of the run and, when asked for, the
// final positions (an optional last argument sets theta: 0 makes the many-body
// force exact, the agreement test's strict reference).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [modulesDir, graphPath, mode, thetaText] = process.argv.slice(2);
const theta = thetaText === undefined ? 0.9 : Number(thetaText);
const require = createRequire(pathToFileURL(modulesDir + "/"));
const d3 = await import(pathToFileURL(require.resolve("d3-force")).href);

const graph = JSON.parse(readFileSync(graphPath, "utf8"));
const p = graph.params;
const nodes = graph.nodes.map((n) => ({ ...n }));
const links = graph.edges.map((e) => ({ ...e }));

const t0 = process.hrtime.bigint();
const sim = d3
  .forceSimulation(nodes)
  .alphaDecay(p.alphaDecay)
  .alphaMin(p.alphaMin)
  .velocityDecay(1 - p.velocityDecay) // d3 names the share lost, ours the share kept
  .force("link", d3.forceLink(links).id((d) => d.id).distance((e) => e.distance).strength(p.linkStrength))
  .force(
    "charge",
    d3.forceManyBody().strength((d) => d.charge).theta(theta).distanceMin(1).distanceMax(p.chargeDistanceMax),
  );
if (nodes.some((n) => n.collideR > 0)) {
  sim.force("collide", d3.forceCollide((d) => d.collideR).strength(p.collideStrength).iterations(Math.max(1, p.collideIterations)));
}
sim.force("center", d3.forceCenter(0, 0).strength(p.centerStrength));
sim.stop();
for (let i = 0; i < Math.max(1, p.maxIters); i++) sim.tick();
const ms = Number(process.hrtime.bigint() - t0) / 1e6;

const out = { ms };
if (mode === "positions") out.positions = nodes.map((n) => [n.x, n.y]);
console.log(JSON.stringify(out));
