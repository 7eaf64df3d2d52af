// The saved chats' native commands over a map, as the native side keeps them:
// one text per file name, blobs under "<file>.blobs/<blob>", damaged files put
// aside as "<name>.corrupt".
import type {
  AssistantThreadBlobArgs, AssistantThreadWriteArgs, AssistantThreadsListArgs, AssistantThreadDeleteArgs, AssistantThreadSetAsideArgs,
} from "../bridge/generated/nativeCommands";
import type { ThreadFileCommands } from "../stores/threadFiles";

export interface FakeThreadFiles extends ThreadFileCommands {
  files: Map<string, string>;
  blobs: Map<string, string>;
  // A write of this file name fails.
  failWrite: Set<string>;
}

const folderOf = (name: string) => `${name.slice(0, -".json".length)}.blobs`;

export function fakeThreadFiles(root = "/lib", init: Record<string, string> = {}): FakeThreadFiles {
  const files = new Map(Object.entries(init));
  const blobs = new Map<string, string>();
  const failWrite = new Set<string>();
  const check = (rootPath: string) => {
    if (rootPath !== root) throw new Error(`Not a library (no .paperloom folder): ${rootPath}`);
  };
  const commands = {
    assistantThreadsList: async ({ rootPath }: AssistantThreadsListArgs) => {
      check(rootPath);
      return [...files].filter(([n]) => n.endsWith(".json")).sort(([a], [b]) => (a < b ? -1 : 1)).map(([name, text]) => ({ name, text }));
    },
    assistantThreadBlob: async ({ rootPath, name, blob }: AssistantThreadBlobArgs) => {
      check(rootPath);
      const text = blobs.get(`${folderOf(name)}/${blob}`);
      if (text === undefined) throw new Error(`No such attachment of a saved chat: ${blob}`);
      return { name: blob, text };
    },
    assistantThreadWrite: async ({ rootPath, name, text, blobs: given }: AssistantThreadWriteArgs) => {
      check(rootPath);
      if (failWrite.has(name)) throw new Error("The saved chat cannot be written: disk full");
      const folder = folderOf(name);
      for (const k of [...blobs.keys()]) if (k.startsWith(`${folder}/`)) blobs.delete(k);
      for (const b of given) blobs.set(`${folder}/${b.name}`, b.text);
      files.set(name, text);
      return { name };
    },
    assistantThreadDelete: async ({ rootPath, name }: AssistantThreadDeleteArgs) => {
      check(rootPath);
      const had = files.delete(name);
      for (const k of [...blobs.keys()]) if (k.startsWith(`${folderOf(name)}/`)) blobs.delete(k);
      return { removed: had };
    },
    assistantThreadSetAside: async ({ rootPath, name }: AssistantThreadSetAsideArgs) => {
      check(rootPath);
      const text = files.get(name);
      if (text === undefined) throw new Error(`No such saved chat: ${name}`);
      files.delete(name);
      files.set(`${name}.corrupt`, text);
      return { name: `${name}.corrupt` };
    },
  };
  return { files, blobs, failWrite, ...(commands as unknown as ThreadFileCommands) };
}
