// The sections of the Import page, in page order. A section is a self-contained
// file that joins here; it gets the open library's root.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export interface ImportSectionProps {
  root: string;
}

export interface ImportSection {
  id: string;
  title: string;
  blurb: string;
  component: LazyExoticComponent<ComponentType<ImportSectionProps>>;
}

export const IMPORT_SECTIONS: ImportSection[] = [
  {
    id: "obsidian",
    title: "Obsidian",
    blurb: "Notes of an Obsidian vault as Markdown notes, with their pictures and attachments.",
    component: lazy(() => import("./NoteImportSection").then((m) => ({ default: m.ObsidianSection }))),
  },
  {
    id: "notion",
    title: "Notion",
    blurb: "Pages of a Notion Markdown export, as the folder or the .zip Notion delivers.",
    component: lazy(() => import("./NoteImportSection").then((m) => ({ default: m.NotionSection }))),
  },
];
