import { COMMAND_NAMES, DIRECT_COMMANDS, type CommandName } from "./commandNames";
import type { NativeCommandAnswers, NativeCommandArgs, NativeCommandName } from "./generated/nativeCommands";
import type { Bridge } from "./transport";

type DirectName = (typeof DIRECT_COMMANDS)[number];
type ClientName = Exclude<CommandName, DirectName>;

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<CamelCase<Tail>>}`
  : S;

export type CommandMethod = <T = unknown>(args?: Record<string, unknown>) => Promise<T>;

// A command the native side has: its payload as the native record reads it (the
// argument may be left out when no key is required) and its answer's type.
export type NativeCommandMethod<K extends NativeCommandName> = <T = NativeCommandAnswers[K]>(
  ...args: {} extends NativeCommandArgs[K] ? [args?: NativeCommandArgs[K]] : [args: NativeCommandArgs[K]]
) => Promise<T>;

export type CommandClient = {
  readonly [K in ClientName as CamelCase<K>]: K extends NativeCommandName ? NativeCommandMethod<K> : CommandMethod;
};

export function camelCase(name: string): string {
  return name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

const direct = new Set<string>(DIRECT_COMMANDS);

// One frozen object with a method per command: `papers_list` is `papersList`.
export function createCommandClient(bridge: Bridge): CommandClient {
  const client: Record<string, CommandMethod> = {};
  for (const name of COMMAND_NAMES) {
    if (direct.has(name)) continue;
    client[camelCase(name)] = <T,>(args?: object) => bridge.invoke<T>(name, args as Record<string, unknown> | undefined);
  }
  return Object.freeze(client) as unknown as CommandClient;
}
