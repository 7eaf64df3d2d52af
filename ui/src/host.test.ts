import { afterEach, describe, expect, it, vi } from "vitest";
import { CALL_EVENT, REPLY_EVENT } from "./bridge";

function answering(answers: Record<string, { ok: boolean; value?: unknown; error?: unknown }>) {
  const target = new EventTarget();
  target.addEventListener(CALL_EVENT, (e) => {
    const call = JSON.parse((e as CustomEvent<string>).detail);
    const a = answers[call.cmd] ?? { ok: false, error: `Command ${call.cmd} not found` };
    queueMicrotask(() =>
      target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: call.id, ...a }) })),
    );
  });
  return target;
}

describe("host layer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("keeps the desktop defaults and logs under [pl-shim] when capabilities fail", async () => {
    vi.stubGlobal("document", answering({}));
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const { createHost, DEFAULT_CAPABILITIES } = await import("./host");
    const host = createHost();
    const caps = await host.loadCapabilities();
    expect(caps).toEqual(DEFAULT_CAPABILITIES);
    expect(spy.mock.calls[0][0]).toBe("[pl-shim] app_capabilities failed:");
    spy.mockRestore();
  });

  it("takes the native answer over the defaults and wraps watches", async () => {
    vi.stubGlobal(
      "document",
      answering({
        app_capabilities: { ok: true, value: { platform: "linux", voiceEngine: true } },
        workspace_watch: { ok: true, value: 7 },
      }),
    );
    const { createHost } = await import("./host");
    const host = createHost();
    const caps = await host.loadCapabilities();
    expect(caps.platform).toBe("linux");
    expect(caps.voiceEngine).toBe(true);
    expect(caps.kokoro).toBe(true);
    await expect(host.watchWorkspace("/lib")).resolves.toBe(7);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(host.unwatchWorkspace(7)).rejects.toBe("Command workspace_unwatch not found");
    expect(spy.mock.calls[0][0]).toBe("[pl-shim] workspace_unwatch failed:");
    spy.mockRestore();
  });
});
