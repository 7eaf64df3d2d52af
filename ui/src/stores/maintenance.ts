// The library's index upkeep from the settings: the rebuild from the paper folders
// (with its "migration:progress" events), the reconciliation, the one-shot
// metadata migrations and the schema migrations applied.
import { errorText, type Api, type MigrationProgress, type MigrationStatusRow, type ReconcileReport } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export type MaintenanceAction = "rebuild" | "reconcile" | "yaml" | "comments" | "status";

export interface MaintenanceState {
  busy: MaintenanceAction | null;
  rebuild: MigrationProgress | null;
  reconcile: ReconcileReport | null;
  yamlRewritten: number | null;
  commentsMoved: number | null;
  status: MigrationStatusRow[] | null;
  error: string | null;
}

export class MaintenanceStore {
  readonly store = new Store<MaintenanceState>({
    busy: null, rebuild: null, reconcile: null, yamlRewritten: null, commentsMoved: null, status: null, error: null,
  });

  constructor(private readonly host: Host, private readonly api: Api, private readonly root: string, private readonly onIndexChanged?: () => void) {}

  async rebuild(clean: boolean): Promise<void> {
    const off = this.host.listen<MigrationProgress>("migration:progress", (p) => {
      if (p && p.rootPath === this.root) this.store.set((s) => ({ ...s, rebuild: p }));
    });
    try {
      await this.step("rebuild", async () => {
        const final = await this.api.rebuildIndex(this.root, clean);
        this.store.set((s) => ({ ...s, rebuild: final }));
        this.onIndexChanged?.();
      });
    } finally {
      off();
    }
  }

  reconcile(): Promise<void> {
    return this.step("reconcile", async () => {
      const r = await this.api.reconcileIndex(this.root);
      this.store.set((s) => ({ ...s, reconcile: r }));
      if (r.reindexed || r.relocated || r.deleted || r.backfilled) this.onIndexChanged?.();
    });
  }

  migrateYaml(): Promise<void> {
    return this.step("yaml", async () => {
      const n = await this.api.migrateMetadataYaml(this.root);
      this.store.set((s) => ({ ...s, yamlRewritten: n }));
    });
  }

  migrateComments(): Promise<void> {
    return this.step("comments", async () => {
      const n = await this.api.migrateCommentToNotes(this.root);
      this.store.set((s) => ({ ...s, commentsMoved: n }));
    });
  }

  loadStatus(): Promise<void> {
    return this.step("status", async () => {
      const list = await this.api.dbMigrationStatus(this.root);
      this.store.set((s) => ({ ...s, status: list }));
    });
  }

  private async step(action: MaintenanceAction, body: () => Promise<void>): Promise<void> {
    if (this.store.get().busy) return;
    this.store.set((s) => ({ ...s, busy: action, error: null }));
    try {
      await body();
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
    } finally {
      this.store.set((s) => ({ ...s, busy: null }));
    }
  }
}
