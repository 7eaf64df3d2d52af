// LaTeX projects of the notes tree: a folder whose ".workspace.space" opens it
// as a space of one documents widget (its files, the editor, the build and the
// PDF). A folder that also names a repository (".universe-repo.json") is a
// repository, not a project.
import { uuid } from "../lib/ids";
import { REPO_FILE } from "./repoNode";
import { serializeSpace, WIDGET_TYPES, type SpaceDoc } from "./space";

export const PROJECT_SPACE = ".workspace.space";
export const MAIN_TEX = "main.tex";

// Whether a folder with these entries (their names, and whether each is a folder) is a LaTeX project.
export function isLatexProject(entries: readonly { name: string; isDirectory: boolean }[]): boolean {
  const files = new Set(entries.filter((e) => !e.isDirectory).map((e) => e.name));
  return files.has(PROJECT_SPACE) && !files.has(REPO_FILE);
}

export const projectSpacePath = (folder: string): string => `${folder.replace(/\/+$/, "")}/${PROJECT_SPACE}`;

// A title typed by the user, safe as the text of \title{}.
export function texText(raw: string): string {
  const map: Record<string, string> = {
    "\\": "\\textbackslash{}", "{": "\\{", "}": "\\}", "#": "\\#", $: "\\$", "%": "\\%", "&": "\\&", _: "\\_",
    "~": "\\textasciitilde{}", "^": "\\textasciicircum{}",
  };
  return raw.replace(/[\\{}#$%&_~^]/g, (c) => map[c]);
}

export function latexStarter(title: string): string {
  return [
    "\\documentclass{article}",
    "",
    `\\title{${texText(title)}}`,
    "\\author{}",
    "\\date{\\today}",
    "",
    "\\begin{document}",
    "\\maketitle",
    "",
    "\\section{Introduction}",
    "",
    "\\end{document}",
    "",
  ].join("\n");
}

// The project's space: one documents widget on the project folder, on its main
// file. Written with the folder as "." so the project can move or be cloned.
export function projectSpace(folder: string, name: string, opts: { now?: number; newId?: () => string } = {}): SpaceDoc {
  const now = opts.now ?? Date.now();
  const newId = opts.newId ?? uuid;
  const dir = folder.replace(/\/+$/, "");
  return {
    type: "paperloom/space", version: 1, id: newId(), name,
    widgets: [{
      id: newId(), type: "documents", title: WIDGET_TYPES.documents.name,
      config: { ...WIDGET_TYPES.documents.config, rootPath: dir, activeFile: `${dir}/${MAIN_TEX}` }, createdAt: now,
    }],
    layout: { direction: "row", sizes: [1] }, solo: true, createdAt: now, updatedAt: now,
  };
}

export function projectSpaceText(folder: string, name: string, opts: { now?: number; newId?: () => string } = {}): string {
  return serializeSpace(projectSpace(folder, name, opts), projectSpacePath(folder));
}
