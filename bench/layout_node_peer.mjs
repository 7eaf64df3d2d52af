// The peer of the layout benchmark: d3-force under node on the same graph with the
// same forces as our solver. Reads the graph file that layout_bench wrote and
// prints one line of JSON: the milliseconds of the run and, when asked for, the
// final positions (optional arguments: theta, where 0 makes the many-body force
// exact, the agreement test's strict reference; and the number of runs, of which
// the better one is reported).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const [modulesDir, graphPath, mode, thetaText, runsText] = process.argv.slice(2);
const theta = thetaText === undefined ? 0.9 : Number(thetaText);
const require = createRequire(pathToFileURL(modulesDir + "/"));
const d3 = await import(pathToFileURL(require.resolve("d3-force")).href);

const graph = JSON.parse(readFileSync(graphPath, "utf8"));
const p = graph.params;
const runs = Math.max(1, Number(runsText ?? 1));

// Nodes and links made the way a d3 user makes them: one object literal per
// node holding every field the simulation reads and writes, so they all share
// one shape (copying the parsed objects with a spread gave each a shape that
// d3's writes then change, which ran about twice as slowly).
function makeNodes() {
  return graph.nodes.map((n) => ({ index: 0, id: n.id, x: n.x, y: n.y, vx: 0, vy: 0, charge: n.charge, collideR: n.collideR }));
}
function makeLinks() {
  return graph.edges.map((e) => ({ index: 0, source: e.source, target: e.target, distance: e.distance }));
}

function run() {
  const nodes = makeNodes();
  const links = makeLinks();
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
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, nodes };
}

// The better of `runs` runs, each on nodes made afresh, as the benchmark
// takes the better of as many runs of our solver.
let best = null;
const all = [];
for (let r = 0; r < runs; r++) {
  const got = run();
  all.push(got.ms);
  if (!best || got.ms < best.ms) best = got;
}
const out = { ms: best.ms, runs: all };
if (mode === "positions") out.positions = best.nodes.map((n) => [n.x, n.y]);
console.log(JSON.stringify(out));
