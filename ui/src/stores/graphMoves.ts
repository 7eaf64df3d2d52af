// Graph files name notes, canvases, boards and spaces by path: when one of them
// (or a folder above it) moves or is renamed in the notes tree, every graph of
// the library is rewritten to follow it, through the graphs' own document store
// so that an open graph page and a concurrent edit merge as any other save does.
import type { Services } from "../app/services";
import { graphFormat, rewritePaths } from "../formats/graph";
import { fileDocumentStore } from "./fileDocuments";
import { libraryFiles } from "./libraryFiles";

export async function rewriteGraphsAfterMove(s: Services, root: string, from: string, to: string): Promise<void> {
  const graphs = fileDocumentStore(s, graphFormat);
  let paths: string[];
  try {
    paths = await libraryFiles(s).notesOfKind(root, ".graph");
  } catch (err) {
    console.warn("[graphs] can't list the graphs to follow a move:", err);
    return;
  }
  for (const path of paths) {
    const close = graphs.open(path);
    try {
      // The first flush waits for the file to be read; an unchanged graph writes nothing.
      await graphs.flush(path);
      graphs.edit(path, (doc) => rewritePaths(doc, from, to));
      await graphs.flush(path);
    } finally {
      close();
    }
  }
}
