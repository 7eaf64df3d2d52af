// Pages by tab kind, each loaded when first shown. Pages never import one another.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { TabKind } from "../formats/tabs";

export interface PageProps {
  tabId: string;
  entityKey: string;
  active: boolean;
}

type Page = LazyExoticComponent<ComponentType<PageProps>>;

const library = lazy(() => import("./library/LibraryPage"));
const folder = lazy(() => import("./folder/FolderPage"));
const list = lazy(() => import("./list/ListPage"));
const later = lazy(() => import("./later/LaterPage"));
const space = lazy(() => import("./space/SpacePage"));
const note = lazy(() => import("./note/NotePage"));

export function pageFor(kind: TabKind): Page {
  switch (kind) {
    case "home":
      return library;
    case "folder":
      return folder;
    case "list":
      return list;
    case "space":
      return space;
    case "note":
      return note;
    default:
      return later;
  }
}
