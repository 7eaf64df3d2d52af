// The agent command-line tools the assistant can hand a chat to, and where each
// is found on this computer (the native side looks along the same search path
// it runs them with).
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import { Store } from "../lib/store";

export interface AgentCli {
  provider: string;  // the chat provider id
  label: string;
  command: string;   // the default program name
}

export const AGENT_CLIS: AgentCli[] = [
  { provider: "claude-code-cli", label: "Claude Code", command: "claude" },
  { provider: "codex-cli", label: "Codex", command: "codex" },
  { provider: "cursor-agent", label: "Cursor agent", command: "cursor-agent" },
  { provider: "opencode", label: "opencode", command: "opencode" },
  { provider: "openclaw", label: "OpenClaw", command: "openclaw" },
];

export type AgentCliFound =
  | { state: "looking" }
  | { state: "found"; path: string }
  | { state: "missing" }
  | { state: "failed"; error: string };

export interface AgentClisState {
  // By the command looked for (a name or a path).
  found: Record<string, AgentCliFound>;
}

export class AgentClisStore {
  readonly store = new Store<AgentClisState>({ found: {} });
  constructor(private readonly commands: CommandClient) {}

  async find(command: string): Promise<AgentCliFound> {
    const key = command.trim();
    const put = (f: AgentCliFound) => this.store.set((s) => ({ found: { ...s.found, [key]: f } }));
    if (!key) {
      put({ state: "missing" });
      return { state: "missing" };
    }
    put({ state: "looking" });
    let result: AgentCliFound;
    try {
      const path = await this.commands.aiFindAgentCli({ command: key });
      result = path ? { state: "found", path } : { state: "missing" };
    } catch (err) {
      result = { state: "failed", error: errorText(err) };
    }
    put(result);
    return result;
  }

  async findAll(): Promise<void> {
    await Promise.all(AGENT_CLIS.map((c) => this.find(c.command)));
  }
}
