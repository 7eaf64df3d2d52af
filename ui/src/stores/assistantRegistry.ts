// The assistant's tool registry, made once per page: the library and file
// tools, the workspace tools, and the device tools while device awareness is
// on. The chat offers all of them less those the user disabled; the local MCP
// server publishes its own selection of them (see mcpCatalog).
import type { CommandClient } from "../bridge";
import { readPref, type KV } from "../formats/prefs";
import type { McpTool } from "./mcpServer";
import { assistantTools } from "./mcpTools";
import { deviceTools, workspaceTools, type DeviceDeps, type WorkspaceDeps } from "./workspaceTools";
import { planningTools, type PlanningDeps } from "./planningTools";
import { canvasTools } from "./canvasTools";
import { sidebarTools, type SidebarDeps } from "./sidebarTools";
import { webSearchTool } from "./webSearchTool";
import { openreviewTool, type OpenReviewToolDeps } from "./openreviewTool";

export interface RegistryDeps {
  commands: Parameters<typeof assistantTools>[0] & WorkspaceDeps["commands"] & PlanningDeps["commands"] & Pick<CommandClient, "httpFetch">;
  root: () => string | null;
  open: WorkspaceDeps["open"];
  // The id of the document on screen, if any (read_paper's default).
  paperOnScreen?: () => string | null;
  openBeside?: WorkspaceDeps["openBeside"];
  routines?: WorkspaceDeps["routines"];
  createRoutine?: WorkspaceDeps["createRoutine"];
  discovery?: WorkspaceDeps["discovery"];
  ocr?: WorkspaceDeps["ocr"];
  devices?: DeviceDeps;
  sidebar?: Omit<SidebarDeps, "root">;
  openreview?: OpenReviewToolDeps;
  kv: KV;
}

export function assistantRegistry(d: RegistryDeps): { all: () => McpTool[]; enabled: () => McpTool[] } {
  const fixed = [
    ...assistantTools(d.commands as Pick<CommandClient, "papersSearchFts" | "paperGet" | "assistantReadFile" | "assistantEditFile" | "assistantEditNote" | "assistantWriteNote">, d.root, d.paperOnScreen),
    ...workspaceTools({ commands: d.commands, root: d.root, open: d.open, ...(d.openBeside ? { openBeside: d.openBeside } : {}), ...(d.routines ? { routines: d.routines } : {}), ...(d.createRoutine ? { createRoutine: d.createRoutine } : {}), ...(d.discovery ? { discovery: d.discovery } : {}), ...(d.ocr ? { ocr: d.ocr } : {}) }),
    ...planningTools({ commands: d.commands, root: d.root }),
    ...canvasTools(d.commands, d.root),
    ...(d.sidebar ? sidebarTools({ ...d.sidebar, root: d.root }) : []),
    ...(d.openreview ? [openreviewTool(d.openreview)] : []),
    webSearchTool({ commands: d.commands, duckDuckGo: () => readPref(d.kv, "webSearchDuckDuckGoUrl"), wikipedia: () => readPref(d.kv, "webSearchWikipediaUrl") }),
  ];
  const all = () => [...fixed, ...(d.devices ? deviceTools(d.devices) : [])];
  return {
    all,
    enabled: () => {
      const off = new Set(readPref(d.kv, "disabledToolIds"));
      return all().filter((t) => !off.has(t.name));
    },
  };
}
