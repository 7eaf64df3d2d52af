import { describe, expect, it, vi } from "vitest";
import { BLOCKED_NOTICE, ensurePermission, UNSUPPORTED_NOTICE, type Permission } from "./notificationPermission";

const port = (current: Permission, answer: Permission | Error) => ({
  current: () => current,
  request: vi.fn(async () => {
    if (answer instanceof Error) throw answer;
    return answer;
  }),
});

describe("notification permission", () => {
  it.each([
    // setting, current, answer -> permission, notice, asked
    [true, "default", "granted", "granted", null, true],
    [true, "default", "denied", "denied", BLOCKED_NOTICE, true],
    [true, "default", new Error("no portal"), "denied", BLOCKED_NOTICE, true],
    [true, "granted", "denied", "granted", null, false],
    [true, "denied", "granted", "denied", BLOCKED_NOTICE, false],
    [true, "unsupported", "unsupported", "unsupported", UNSUPPORTED_NOTICE, false],
    [false, "default", "granted", "default", null, false],
    [false, "denied", "denied", "denied", null, false],
  ] as const)("setting %s, permission %s", async (on, current, answer, permission, notice, asked) => {
    const p = port(current, answer);
    expect(await ensurePermission(on, p)).toEqual({ permission, notice });
    expect(p.request).toHaveBeenCalledTimes(asked ? 1 : 0);
  });
});
