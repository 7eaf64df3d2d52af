// What the pages of the library's own files (boards, spaces) ask of the native
// side beyond the documents themselves: opening an attached file, choosing
// files, reading an image, finding notes to link and listing files of a kind.
import type { NoteHit, TreeNode } from "../bridge/api";
import type { Services } from "../app/services";

export type FileDialog = "dialog_select_files" | "dialog_select_images";

export function libraryFiles(s: Services) {
  return {
    openPath: (path: string) => s.host.invoke<null>("shell_open_path", { path }),
    openUrl: (url: string) => s.api.openExternal(url),
    // The paths chosen in the desktop's file dialog (none when cancelled).
    choose: async (dialog: FileDialog): Promise<string[]> => (await s.host.invoke<string[] | null>(dialog, {})) ?? [],
    // Makes an empty file beside the others of its folder, under the first free
    // name among "stem.ext", "stem 2.ext" …, and answers its path.
    async createFree(dir: string, stem: string, extension: string): Promise<string> {
      let path = `${dir}/${stem}${extension}`;
      for (let n = 2; await s.api.exists(path); n++) path = `${dir}/${stem} ${n}${extension}`;
      await s.api.createFile(path);
      return path;
    },
    readBytes: (path: string) => s.host.invoke<Uint8Array>("fs_read_binary", { filePath: path }),
    searchNotes: (root: string, query: string): Promise<NoteHit[]> => s.api.notesSearch(root, query).then((a) => a.hits),
    // Every file of the notes folder whose name ends in `extension`, sorted.
    async notesOfKind(root: string, extension: string): Promise<string[]> {
      const tree = await s.host.commands.fsListDirTree<TreeNode | null>({ rootPath: `${root}/notes`, opts: { maxDepth: 8, includeHidden: false } });
      const paths: string[] = [];
      const walk = (n: TreeNode) => {
        if (!n.isDirectory && n.name.toLowerCase().endsWith(extension)) paths.push(n.path);
        for (const c of n.children ?? []) walk(c);
      };
      if (tree) walk(tree);
      return paths.sort((a, b) => a.localeCompare(b));
    },
  };
}
