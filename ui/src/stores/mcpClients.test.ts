import { describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { McpClientsStore } from "./mcpClients";

function commands() {
  return {
    mcpClientConnect: vi.fn(async (_: { config: { id: string } }) => [{ name: "count", description: "Counts", inputSchema: {}, readOnlyHint: true }]),
    mcpClientDisconnect: vi.fn(async () => null),
    secretStoreGet: vi.fn(async () => null),
    secretStoreSet: vi.fn(async () => null),
    secretStoreDelete: vi.fn(async () => null),
  };
}

describe("outside MCP servers across starts", () => {
  it("connects at start the servers that were connected when the program last ran, and only those", async () => {
    const kv = memoryKV();
    const first = new McpClientsStore(commands() as never, kv);
    const heron = await first.add({ name: "Heron", transport: "stdio", command: "heron-mcp" });
    const quiet = await first.add({ name: "Quiet", transport: "stdio", command: "quiet-mcp" });
    await first.connect(heron.id);

    // The program ran again: the connected one comes back without a click, the other stays off.
    const c2 = commands();
    const second = new McpClientsStore(c2 as never, kv);
    await second.connectRemembered();
    expect(c2.mcpClientConnect.mock.calls.map(([a]) => a.config.id)).toEqual([heron.id]);
    expect(second.status(heron.id).state).toBe("connected");
    expect(second.status(quiet.id).state).toBe("off");

    // Disconnected by the user: off at the next start too.
    await second.disconnect(heron.id);
    const c3 = commands();
    await new McpClientsStore(c3 as never, kv).connectRemembered();
    expect(c3.mcpClientConnect).not.toHaveBeenCalled();
  });
});
