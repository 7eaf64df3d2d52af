// Pages by tab kind, each loaded when first shown. Pages never import one another.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { TabKind } from "../formats/tabs";
import { nativeBuilt } from "../bridge/pendingCommands";

export interface PageProps {
  tabId: string;
  entityKey: string;
  active: boolean;
}

type Page = LazyExoticComponent<ComponentType<PageProps>>;

const loadLibrary = () => import("./library/LibraryPage");
const library = lazy(loadLibrary);
// A library that opens shows its Library page first: its code is fetched and
// compiled while the library's lock and workspace are still being taken.
export function preloadLibraryPage(): void {
  void loadLibrary().catch(() => {});
}
const folder = lazy(() => import("./folder/FolderPage"));
const list = lazy(() => import("./list/ListPage"));
const later = lazy(() => import("./later/LaterPage"));
const space = lazy(() => import("./space/SpacePage"));
const paper = lazy(() => import("./document/DocumentPage"));
const graph = lazy(() => import("./graph/GraphPage"));
const networkGraph = lazy(() => import("./graph/NetworkGraphPage"));
const board = lazy(() => import("./board/BoardPage"));
const calendar = lazy(() => import("./calendar/CalendarPage"));
const note = lazy(() => import("./note/NotePage"));
const dashboard = lazy(() => import("./dashboard/DashboardPage"));
const newTab = lazy(() => import("./command/NewTabPage"));
const discover = lazy(() => import("./discover/DiscoverPage"));
const recommendations = lazy(() => import("./recommendations/RecommendationsPage"));
const guidance = lazy(() => import("./guidance/ZeroToHeroPage"));
const you = lazy(() => import("./you/YouPage"));
const importPage = lazy(() => import("./import/ImportPage"));
const openreview = lazy(() => import("./openreview/OpenReviewPage"));
const reviews = lazy(() => import("./openreview/ReviewsPage"));
const routines = lazy(() => import("./routines/RoutinesPage"));
const assistant = lazy(() => import("./assistant/AssistantPage"));

// The Library page as a space's widget, with tag filters of its own.
export const KnowledgeBaseWidget = lazy(() => import("./library/KnowledgeBaseWidget"));

// A `home` tab shows the library's documents or, for "notes-graph", its network graph.
export function pageFor(kind: TabKind, entityKey = ""): Page {
  switch (kind) {
    case "home":
      return entityKey === "notes-graph" ? networkGraph : library;
    case "graph":
      return graph;
    case "folder":
      return folder;
    case "list":
      return list;
    case "space":
      return space;
    case "paper":
      return paper;
    case "kanban":
      return board;
    case "calendar":
      return calendar;
    case "note":
      return note;
    case "dashboard":
      return dashboard;
    case "command":
      return newTab;
    case "search":
      return discover;
    case "recommendations":
      return nativeBuilt("recommend_by_cocitation") ? recommendations : later;
    case "setup-guidance":
      return guidance;
    case "you":
      return you;
    case "import":
      return importPage;
    case "research-assistant":
      return assistant;
    case "openreview":
      return nativeBuilt("openreview_list_submissions") ? openreview : later;
    case "routines":
      return routines;
    case "openreview-forum":
      return nativeBuilt("openreview_refresh_forum") ? reviews : later;
    default:
      return later;
  }
}

// Whether this version has a page for the kind: a route from elsewhere (another
// device) to one it lacks is refused rather than opened as a kept tab.
export function hasPage(kind: TabKind, entityKey = ""): boolean {
  return pageFor(kind, entityKey) !== later;
}
