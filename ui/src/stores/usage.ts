// Usage statistics, sent only while the user has agreed: one event at start with
// a coarse profile of the machine, then a ping every 5 minutes while the window
// has focus, carrying the band of memory the program holds.
export const PING_EVERY_MS = 5 * 60_000;

const MB = 1024 * 1024;
const BANDS: [number, string][] = [[250 * MB, "0-250MB"], [500 * MB, "250-500MB"], [1024 * MB, "500MB-1GB"], [2048 * MB, "1-2GB"], [4096 * MB, "2-4GB"]];

export function memoryBand(bytes: number): string {
  for (const [limit, band] of BANDS) if (bytes < limit) return band;
  return "4GB+";
}

export interface UsageDeps {
  consent: () => boolean;
  emit: (type: string, props: Record<string, unknown>) => void;
  profile: () => Promise<{ os: string; osVersion: string | null; arch: string; totalMemoryBytes: number } | null>;
  memory: () => Promise<number | null>;
  version: string;
  platform: string;
  signedIn: () => boolean;
  focused: () => boolean;
  // Each memory reading of the ping, for the weekly system report.
  onMemory?: (bytes: number) => void;
}

export function startUsage(d: UsageDeps): () => void {
  let stopped = false;
  const started = async () => {
    if (!d.consent()) return;
    const p = await d.profile().catch(() => null);
    if (stopped || !d.consent()) return;
    d.emit("app_started", {
      version: d.version, platform: d.platform, signed_in: d.signedIn(),
      ...(p ? { os: p.os, os_version: p.osVersion, arch: p.arch, total_memory: memoryBand(p.totalMemoryBytes) } : {}),
    });
  };
  void started();
  const timer = setInterval(() => {
    if (!d.consent() || !d.focused()) return;
    void d.memory().catch(() => null).then((m) => {
      if (stopped || !d.consent()) return;
      d.emit("app_active_ping", m === null ? {} : { memory: memoryBand(m) });
      if (m !== null) d.onMemory?.(m);
    });
  }, PING_EVERY_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
