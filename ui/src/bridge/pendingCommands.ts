// The commands the front end knows that the native side does not offer yet. A
// call of one answers "Command <name> not found" (see isMissingCommand in api.ts).
// The build checks this list against the native command manifest: a name leaves
// it when its command lands natively, and the front end calls no other unknown name.
import type { CommandName } from "./commandNames";

export const PENDING_NATIVE = [
] as const satisfies readonly CommandName[];

const pending: ReadonlySet<string> = new Set(PENDING_NATIVE);

// Whether this build's native side has the command: a control that needs one
// it lacks is not offered.
export function nativeBuilt(name: CommandName): boolean {
  return !pending.has(name);
}
