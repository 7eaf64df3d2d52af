// One import store per window, so a run outlives the page that started it.
import type { Services } from "../../app/services";
import { NoteImportStore } from "../../stores/noteImport";

const stores = new WeakMap<object, NoteImportStore>();

export function noteImports(s: Pick<Services, "host" | "api" | "tasks">): NoteImportStore {
  let store = stores.get(s.api);
  if (!store) {
    store = new NoteImportStore(s.host, s.api, s.tasks);
    stores.set(s.api, store);
  }
  return store;
}
