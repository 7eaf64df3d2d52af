import { describe, expect, it, vi } from "vitest";
import { Bridge, CALL_EVENT, CHANNEL_EVENT, fromBase64, NATIVE_EVENT, REPLY_EVENT, toBase64 } from "./transport";

// Plays the injected native script: answers every call with `answer`.
function fakeNative(answer: (cmd: string, args: unknown) => { ok: boolean; value?: unknown; error?: unknown }) {
  const target = new EventTarget();
  const calls: { cmd: string; args: unknown }[] = [];
  target.addEventListener(CALL_EVENT, (e) => {
    const call = JSON.parse((e as CustomEvent<string>).detail);
    calls.push({ cmd: call.cmd, args: call.args });
    const reply = { id: call.id, ...answer(call.cmd, call.args) };
    queueMicrotask(() => target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(reply) })));
  });
  const push = (type: string, body: unknown) => target.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(body) }));
  return { target, calls, push };
}

describe("Bridge.invoke", () => {
  it("resolves with the answer and rejects with the native error text as it came", async () => {
    const native = fakeNative((cmd) =>
      cmd === "app_platform" ? { ok: true, value: "linux" } : { ok: false, error: `Command ${cmd} not found` },
    );
    const bridge = new Bridge(native.target);
    await expect(bridge.invoke("app_platform")).resolves.toBe("linux");
    await expect(bridge.invoke("nope_nope")).rejects.toBe("Command nope_nope not found");
    expect(native.calls).toEqual([
      { cmd: "app_platform", args: {} },
      { cmd: "nope_nope", args: {} },
    ]);
  });

  it("matches answers to calls when they come back out of order", async () => {
    const target = new EventTarget();
    const ids: number[] = [];
    target.addEventListener(CALL_EVENT, (e) => ids.push(JSON.parse((e as CustomEvent<string>).detail).id));
    const bridge = new Bridge(target);
    const first = bridge.invoke("task_list");
    const second = bridge.invoke("app_platform");
    const reply = (id: number, value: unknown) =>
      target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, ok: true, value }) }));
    reply(ids[1], "linux");
    reply(ids[0], []);
    await expect(second).resolves.toBe("linux");
    await expect(first).resolves.toEqual([]);
  });

  it("sends channels as their marker text and rejects arguments that are not JSON", async () => {
    const native = fakeNative(() => ({ ok: true, value: null }));
    const bridge = new Bridge(native.target);
    const ch = bridge.channel();
    await bridge.invoke("git_clone", { destDir: "/tmp/x", progress: ch });
    expect(native.calls[0].args).toEqual({ destDir: "/tmp/x", progress: `__CHANNEL__:${ch.id}` });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge.invoke("fs_write_text", cyclic)).rejects.toMatch(/arguments of fs_write_text are not JSON/);
  });
});

describe("Bridge events", () => {
  it("delivers to every listener of the name until it unlistens, and survives a throwing listener", () => {
    const native = fakeNative(() => ({ ok: true }));
    const bridge = new Bridge(native.target);
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.listen("task:update", () => {
      throw new Error("boom");
    });
    const off = bridge.listen("task:update", (p) => seen.push(p));
    native.push(NATIVE_EVENT, { event: "task:update", payload: { id: "t1" } });
    native.push(NATIVE_EVENT, { event: "pipeline:progress", payload: 1 });
    off();
    native.push(NATIVE_EVENT, { event: "task:update", payload: { id: "t2" } });
    expect(seen).toEqual([{ id: "t1" }]);
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
  });

  it("ignores details that are not JSON text", () => {
    const target = new EventTarget();
    const bridge = new Bridge(target);
    const seen: unknown[] = [];
    bridge.listen("x:y", (p) => seen.push(p));
    target.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: { event: "x:y", payload: 1 } }));
    target.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: "{not json" }));
    expect(seen).toEqual([]);
  });
});

describe("Channel", () => {
  it("holds a message that arrives early until its predecessors have come", () => {
    const native = fakeNative(() => ({ ok: true }));
    const bridge = new Bridge(native.target);
    const got: unknown[] = [];
    const ch = bridge.channel((m) => got.push(m));
    native.push(CHANNEL_EVENT, { id: ch.id, index: 2, message: "c" });
    native.push(CHANNEL_EVENT, { id: ch.id, index: 0, message: "a" });
    expect(got).toEqual(["a"]);
    native.push(CHANNEL_EVENT, { id: ch.id, index: 1, message: "b" });
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("unregisters after the end marker only once everything before it is delivered", () => {
    const native = fakeNative(() => ({ ok: true }));
    const bridge = new Bridge(native.target);
    const got: unknown[] = [];
    const ch = bridge.channel((m) => got.push(m));
    native.push(CHANNEL_EVENT, { id: ch.id, index: 1, end: true });
    native.push(CHANNEL_EVENT, { id: ch.id, index: 0, message: "only" });
    native.push(CHANNEL_EVENT, { id: ch.id, index: 2, message: "late" });
    expect(got).toEqual(["only"]);
  });
});

describe("bytes", () => {
  it("sends a bytes payload with its headers and resolves a bytes answer as a Uint8Array", async () => {
    const target = new EventTarget();
    let sent: { cmd: string; bytes: string; headers: Record<string, string> } | undefined;
    target.addEventListener(CALL_EVENT, (e) => {
      const call = JSON.parse((e as CustomEvent<string>).detail);
      sent = call;
      const reply = { id: call.id, ok: true, bytes: toBase64(new Uint8Array([1, 0, 255])) };
      queueMicrotask(() => target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(reply) })));
    });
    const bridge = new Bridge(target);
    const got = await bridge.invokeBytes<Uint8Array>("preview_cache_put", new Uint8Array([9, 8, 7]), {
      "x-preview-key": "k1",
    });
    expect(Array.from(got)).toEqual([1, 0, 255]);
    expect(sent?.cmd).toBe("preview_cache_put");
    expect(Array.from(fromBase64(sent!.bytes))).toEqual([9, 8, 7]);
    expect(sent?.headers).toEqual({ "x-preview-key": "k1" });
  });

  it("round-trips every byte value through Base64", () => {
    const all = new Uint8Array(256).map((_, i) => i);
    expect(Array.from(fromBase64(toBase64(all)))).toEqual(Array.from(all));
  });
});
