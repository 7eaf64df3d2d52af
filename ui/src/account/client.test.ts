import { describe, expect, it } from "vitest";
import { AccountClient, AccountError, type FetchAnswer, type FetchInit } from "./client";

function client(answer: (url: string, init: FetchInit) => FetchAnswer | Promise<FetchAnswer>, token: string | null = "tok") {
  const calls: { url: string; init: FetchInit }[] = [];
  const c = new AccountClient({
    fetch: async (url, init) => {
      calls.push({ url, init });
      return answer(url, init);
    },
    siteUrl: () => "http://site.test/",
    token: () => token,
    platform: () => "linux",
    version: () => "1.2.3",
    now: () => 0,
  });
  return { c, calls };
}
const json = (status: number, body: unknown): FetchAnswer => ({ ok: status < 300, status, statusText: "", body: JSON.stringify(body) });

describe("sign-in", () => {
  it("answers a challenge for 202 and a session otherwise", async () => {
    const { c, calls } = client(() => json(202, { challenge: "ch" }));
    expect(await c.login(" a@b.c ", "pw")).toEqual({ kind: "challenge", challenge: { challenge: "ch", delivered: true, resendAfter: 30 } });
    expect(calls[0].url).toBe("http://site.test/api/auth/login");
    expect(JSON.parse(calls[0].init.body!)).toEqual({ email: "a@b.c", password: "pw", device_name: "linux • 1.2.3", platform: "linux", mfa: "email" });
    expect(calls[0].init.headers).toEqual({ Accept: "application/json", "Content-Type": "application/json" });
    const ok = client(() => json(200, { token: "t", user: { email: "a@b.c" }, email_verified: true }));
    const answer = await ok.c.login("a@b.c", "pw");
    expect(answer).toEqual({ kind: "session", session: { token: "t", expiresAt: 60 * 86_400_000, emailVerified: true, user: { email: "a@b.c" } } });
  });

  it.each([
    [json(422, { errors: { email: ["The email is taken."] }, message: "m" }), "The email is taken."],
    [json(401, { message: "Wrong password." }), "Wrong password."],
    [{ ok: false, status: 500, statusText: "", body: "<html>" }, "Something went wrong. Please try again."],
    [json(200, { user: {} }), "Unexpected server response."],
  ])("reports a failed sign-in as %#", async (answer, text) => {
    const { c } = client(() => answer);
    await expect(c.login("a", "b")).rejects.toThrow(text);
  });

  it("counts no answer as offline", async () => {
    const { c } = client(() => Promise.reject(new Error("refused")));
    await expect(c.login("a", "b")).rejects.toMatchObject({ code: "offline", message: "Couldn't reach the Orvanta server." });
  });
});

describe("requests", () => {
  it("sends the bearer token under /api", async () => {
    const { c, calls } = client(() => json(200, { ok: true }));
    await c.heartbeat();
    expect(calls[0].url).toBe("http://site.test/api/heartbeat");
    expect(calls[0].init.headers?.Authorization).toBe("Bearer tok");
    expect(JSON.parse(calls[0].init.body!)).toEqual({ app_version: "1.2.3", platform: "linux" });
  });

  it.each([
    [json(429, {}), "rate_limited", "The Orvanta server is busy. Try again in a moment."],
    [json(404, { error: "not_found" }), "not_found", "That's no longer on the Orvanta server."],
    [json(401, { error: "invalid_key" }), "invalid_key", "Your session has expired. Sign in again."],
    [json(400, { error: "odd", message: "Odd." }), "odd", "Odd."],
    [{ ok: false, status: 503, statusText: "", body: "" }, "http_error", "The server refused the request (HTTP 503)."],
    [{ ok: false, status: 0, statusText: "", body: "failed: HTTP 429 " }, "rate_limited", "The Orvanta server is busy. Try again in a moment."],
  ])("maps an error answer %#", async (answer, code, text) => {
    const { c } = client(() => answer);
    const err = (await c.me().catch((e: unknown) => e)) as AccountError;
    expect([err.code, err.message]).toEqual([code, text]);
  });

  it("uses the caller's text for a code", async () => {
    const { c } = client(() => json(404, { error: "not_found" }));
    await expect(c.request("/shares/x", { texts: { not_found: "This share is no longer available." } })).rejects.toThrow("This share is no longer available.");
  });

  it("fails at once without a token", async () => {
    const { c, calls } = client(() => json(200, {}), null);
    await expect(c.me()).rejects.toMatchObject({ code: "signed_out", message: "Sign in to Orvanta first." });
    expect(calls).toHaveLength(0);
  });
});
