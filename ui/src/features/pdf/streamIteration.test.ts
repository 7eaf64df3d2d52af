import { describe, expect, it } from "vitest";
import { installStreamIteration } from "./streamIteration";

// A stream of the bare reader interface, as an engine without async iteration has it.
function streamClass() {
  const log: string[] = [];
  class Stream {
    constructor(private readonly chunks: unknown[], private readonly failAt = -1) {}
    getReader() {
      let i = 0;
      return {
        read: async () => {
          if (i === this.failAt) throw new Error("broken");
          return i < this.chunks.length ? { done: false, value: this.chunks[i++] } : { done: true };
        },
        releaseLock: () => void log.push("released"),
        cancel: async (reason?: unknown) => void log.push(`cancelled ${String(reason)}`),
      };
    }
  }
  return { Stream, log };
}

describe("async iteration of streams", () => {
  it("is added only where it is missing", () => {
    expect(installStreamIteration(ReadableStream.prototype)).toBe(false);
    const { Stream } = streamClass();
    expect(installStreamIteration(Stream.prototype)).toBe(true);
    expect(installStreamIteration(Stream.prototype)).toBe(false);
  });

  it("gives every chunk in order and releases the reader at the end", async () => {
    const { Stream, log } = streamClass();
    installStreamIteration(Stream.prototype);
    const got: unknown[] = [];
    for await (const v of new Stream(["a", "b", "c"]) as unknown as AsyncIterable<unknown>) got.push(v);
    expect(got).toEqual(["a", "b", "c"]);
    expect(log).toEqual(["released"]);
  });

  it("cancels the stream when the loop ends early, and passes a read error on", async () => {
    const { Stream, log } = streamClass();
    installStreamIteration(Stream.prototype);
    for await (const v of new Stream(["a", "b"]) as unknown as AsyncIterable<unknown>) if (v === "a") break;
    expect(log).toEqual(["cancelled undefined", "released"]);
    const broken = async () => { for await (const _ of new Stream(["a"], 0) as unknown as AsyncIterable<unknown>) void _; };
    await expect(broken()).rejects.toThrow("broken");
  });
});
