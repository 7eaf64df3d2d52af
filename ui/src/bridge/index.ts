import { createCommandClient, type CommandClient } from "./commands";
import { Bridge, type BridgeTarget } from "./transport";

export * from "./transport";
export * from "./commands";
export { decideLink } from "./linkGuard";

export interface WindowMeta {
  label: string;
  version: string;
  defaultLibrary: string;
}

declare global {
  interface Window {
    __plWindow?: WindowMeta;
  }
}

export function windowMeta(): WindowMeta {
  const meta = typeof window !== "undefined" ? window.__plWindow : undefined;
  return meta ?? { label: "main", version: "", defaultLibrary: "" };
}

let shared: { bridge: Bridge; commands: CommandClient } | undefined;

export function connect(target: BridgeTarget = document): { bridge: Bridge; commands: CommandClient } {
  if (!shared) {
    const bridge = new Bridge(target);
    shared = { bridge, commands: createCommandClient(bridge) };
  }
  return shared;
}
