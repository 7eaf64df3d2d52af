import { COMMAND_NAMES, DIRECT_COMMANDS, type CommandName } from "./commandNames";
import type { Bridge } from "./transport";

type DirectName = (typeof DIRECT_COMMANDS)[number];
type ClientName = Exclude<CommandName, DirectName>;

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<CamelCase<Tail>>}`
  : S;

export type CommandMethod = <T = unknown>(args?: Record<string, unknown>) => Promise<T>;
export type CommandClient = { readonly [K in ClientName as CamelCase<K>]: CommandMethod };

export function camelCase(name: string): string {
  return name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

const direct = new Set<string>(DIRECT_COMMANDS);

// One frozen object with a method per command: `papers_list` is `papersList`.
export function createCommandClient(bridge: Bridge): CommandClient {
  const client: Record<string, CommandMethod> = {};
  for (const name of COMMAND_NAMES) {
    if (direct.has(name)) continue;
    client[camelCase(name)] = <T,>(args?: Record<string, unknown>) => bridge.invoke<T>(name, args);
  }
  return Object.freeze(client) as unknown as CommandClient;
}
