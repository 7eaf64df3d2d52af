// `for await` over a ReadableStream, which pdf.js uses to gather a page's text
// (search runs on it) and which this WebKit lacks: the stream's reader as an
// async iterator, with the standard's release and cancel on an early exit.
interface StreamLike<T> {
  getReader(): { read(): Promise<{ done: boolean; value?: T }>; releaseLock(): void; cancel(reason?: unknown): Promise<void> };
}

export function installStreamIteration(proto: object): boolean {
  const p = proto as Record<PropertyKey, unknown>;
  if (typeof p[Symbol.asyncIterator] === "function") return false;
  function values<T>(this: StreamLike<T>, options: { preventCancel?: boolean } = {}): AsyncIterableIterator<T> {
    const reader = this.getReader();
    const iterator: AsyncIterableIterator<T> = {
      async next() {
        try {
          const r = await reader.read();
          if (r.done) reader.releaseLock();
          return r.done ? { done: true, value: undefined } : { done: false, value: r.value as T };
        } catch (err) {
          reader.releaseLock();
          throw err;
        }
      },
      async return(value?: unknown) {
        const cancelled = options.preventCancel ? null : reader.cancel(value);
        reader.releaseLock();
        await cancelled;
        return { done: true, value: undefined };
      },
      [Symbol.asyncIterator]() {
        return iterator;
      },
    };
    return iterator;
  }
  Object.defineProperty(proto, "values", { value: values, writable: true, configurable: true });
  Object.defineProperty(proto, Symbol.asyncIterator, { value: values, writable: true, configurable: true });
  return true;
}
