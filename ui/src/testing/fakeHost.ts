// A host whose native side is a table of handlers, for component tests.
import { Bridge, CALL_EVENT, fromBase64, NATIVE_EVENT, REPLY_EVENT, toBase64 } from "../bridge/transport";
import { createCommandClient } from "../bridge/commands";
import { DEFAULT_CAPABILITIES, type Host } from "../host";

// A command sent raw bytes (a body and headers instead of arguments) gets them as
// `{ body, headers }`; an answer of a Uint8Array travels as raw bytes.
export type Handlers = Record<string, (args: Record<string, unknown>) => unknown>;

export function fakeHost(handlers: Handlers) {
  const target = new EventTarget();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  target.addEventListener(CALL_EVENT, (e) => {
    const call = JSON.parse((e as CustomEvent<string>).detail) as { id: number; cmd: string; args?: Record<string, unknown>; bytes?: string; headers?: Record<string, string> };
    if (call.bytes !== undefined) call.args = { body: fromBase64(call.bytes), headers: call.headers ?? {} };
    const args = call.args ?? {};
    calls.push({ cmd: call.cmd, args });
    const h = Object.prototype.hasOwnProperty.call(handlers, call.cmd) ? handlers[call.cmd] : undefined;
    const send = (reply: Record<string, unknown>) => {
      if (reply.value instanceof Uint8Array) reply = { id: reply.id, ok: true, bytes: toBase64(reply.value) };
      queueMicrotask(() => target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(reply) })));
    };
    try {
      const value = h ? h(args) : undefined;
      // A handler may answer later (a long command the test finishes itself).
      if (value instanceof Promise) {
        value.then((v) => send({ id: call.id, ok: true, value: v ?? null }), (err) => send({ id: call.id, ok: false, error: String(err) }));
        return;
      }
      send(h !== undefined ? { id: call.id, ok: true, value: value ?? null } : { id: call.id, ok: false, error: `Command ${call.cmd} not found` });
    } catch (err) {
      send({ id: call.id, ok: false, error: String(err) });
    }
  });
  const bridge = new Bridge(target);
  const commands = createCommandClient(bridge);
  const host: Host = {
    meta: { label: "main", version: "1.0.0", defaultLibrary: "/lib/default" },
    bridge, commands, capabilities: { ...DEFAULT_CAPABILITIES, platform: "linux" },
    invoke: (c, a) => bridge.invoke(c, a),
    listen: (ev, h) => bridge.listen(ev, h),
    loadCapabilities: async () => host.capabilities,
    watchWorkspace: async () => 1,
    unwatchWorkspace: async () => {},
    readBinary: (filePath) => bridge.invoke<Uint8Array>("fs_read_binary", { filePath }),
  };
  const emit = (event: string, payload: unknown) =>
    target.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: JSON.stringify({ event, payload }) }));
  return { host, calls, emit, target };
}
