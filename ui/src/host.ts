import { connect, windowMeta, type Bridge, type CommandClient, type WindowMeta } from "./bridge";
import type { AppCapabilitiesAnswer } from "./bridge/generated/nativeCommands";

// What the native side offers, as it answers app_capabilities.
export type Capabilities = AppCapabilitiesAnswer;

// What the page assumes until the native side has answered.
export const DEFAULT_CAPABILITIES: Capabilities = {
  terminalLocal: true,
  embeddedWebview: true,
  regionPaste: false,
  localLatex: true,
  wasmLatex: false,
  nativeWatcher: true,
  localZotero: true,
  importServer: true,
  autoUpdater: true,
  filesystemArbitrary: true,
  monacoEditor: true,
  gitSystemBinary: true,
  platform: "unknown",
  isMobile: false,
  nativeDictation: true,
  appleVisionOcr: false,
  appleFoundationModel: false,
  biometricAuth: true,
  nativeShare: false,
  nativeEmailAttachments: false,
  systemVoiceBridge: false,
  voiceEngine: false,
  kokoro: true,
};

export interface Host {
  readonly meta: WindowMeta;
  readonly bridge: Bridge;
  readonly commands: CommandClient;
  capabilities: Capabilities;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen: Bridge["listen"];
  loadCapabilities(): Promise<Capabilities>;
  watchWorkspace(rootPath: string): Promise<number>;
  unwatchWorkspace(id: number): Promise<void>;
  // A file's bytes, raw.
  readBinary(filePath: string): Promise<Uint8Array>;
}

// Every wrapped call logs its failure once under one prefix and lets the caller see it.
async function wrapped<T>(command: string, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (err) {
    console.error(`[pl-shim] ${command} failed:`, err);
    throw err;
  }
}

export function createHost(): Host {
  const { bridge, commands } = connect();
  const host: Host = {
    meta: windowMeta(),
    bridge,
    commands,
    capabilities: { ...DEFAULT_CAPABILITIES },
    invoke: (command, args) => bridge.invoke(command, args),
    listen: (event, handler) => bridge.listen(event, handler),
    async loadCapabilities() {
      try {
        const caps = await commands.appCapabilities();
        host.capabilities = { ...DEFAULT_CAPABILITIES, ...caps };
      } catch (err) {
        console.error("[pl-shim] app_capabilities failed:", err);
      }
      return host.capabilities;
    },
    watchWorkspace: (rootPath) => wrapped("workspace_watch", () => commands.workspaceWatch({ rootPath })),
    unwatchWorkspace: (id) => wrapped("workspace_unwatch", () => commands.workspaceUnwatch({ id })),
    readBinary: (filePath) => wrapped("fs_read_binary", () => bridge.invoke<Uint8Array>("fs_read_binary", { filePath })),
  };
  return host;
}

declare global {
  interface Window {
    pl?: Host;
  }
}
