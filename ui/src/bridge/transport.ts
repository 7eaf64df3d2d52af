// The page's side of the native bridge.
//
// The native shell injects a small script into the top frame of each application
// window, in a script world of its own that page code cannot reach. That script alone
// can post to the native command handler; the page talks to it through DOM events on
// `document` whose details are JSON texts (plain strings cross script worlds intact).
// Frames of other origins cannot dispatch events on this document, so they cannot
// call commands.

export const CALL_EVENT = "pl:bridge-call";
export const REPLY_EVENT = "pl:bridge-reply";
export const NATIVE_EVENT = "pl:bridge-event";
export const CHANNEL_EVENT = "pl:bridge-channel";
export const CHANNEL_PREFIX = "__CHANNEL__:";

export interface BridgeTarget {
  addEventListener(type: string, listener: (event: Event) => void): void;
  removeEventListener(type: string, listener: (event: Event) => void): void;
  dispatchEvent(event: Event): boolean;
}

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  bytes?: string; // an answer of raw bytes, in Base64
  error?: unknown;
}

export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

interface NativeEvent {
  event: string;
  payload: unknown;
}

interface ChannelMessage {
  id: number;
  index: number;
  message?: unknown;
  end?: boolean;
}

export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type Unlisten = () => void;

function detailOf(event: Event): unknown {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return undefined;
  try {
    return JSON.parse(detail);
  } catch {
    return undefined;
  }
}

// Messages of one per-call stream. The native side numbers them; they are handed to
// `onmessage` strictly in that order, whatever order they arrive in, and the channel
// unregisters itself after the end marker once everything before it is delivered.
export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  private next = 0;
  private readonly held = new Map<number, ChannelMessage>();
  private endIndex: number | undefined;

  constructor(
    readonly id: number,
    onmessage: (message: T) => void,
    private readonly release: (id: number) => void,
  ) {
    this.onmessage = onmessage;
  }

  deliver(message: ChannelMessage): void {
    if (message.index < this.next || this.held.has(message.index)) return;
    this.held.set(message.index, message);
    for (let m = this.held.get(this.next); m; m = this.held.get(this.next)) {
      this.held.delete(this.next);
      this.next += 1;
      if (m.end) {
        this.endIndex = m.index;
        if (m.message !== undefined) this.safeCall(m.message as T);
      } else {
        this.safeCall(m.message as T);
      }
    }
    if (this.endIndex !== undefined && this.next > this.endIndex) this.release(this.id);
  }

  private safeCall(message: T): void {
    try {
      this.onmessage(message);
    } catch (err) {
      console.error("[pl-channel] handler failed:", err);
    }
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

export class Bridge {
  private nextCallId = 1;
  private nextChannelId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<number, Channel<never>>();

  constructor(private readonly target: BridgeTarget) {
    target.addEventListener(REPLY_EVENT, (e) => this.onReply(detailOf(e) as Reply | undefined));
    target.addEventListener(NATIVE_EVENT, (e) => this.onEvent(detailOf(e) as NativeEvent | undefined));
    target.addEventListener(CHANNEL_EVENT, (e) => this.onChannel(detailOf(e) as ChannelMessage | undefined));
  }

  // Runs one native command. Resolves with its JSON answer; rejects with the
  // command's error text exactly as the native side gave it.
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    const id = this.nextCallId++;
    let detail: string;
    try {
      detail = JSON.stringify({ id, cmd: command, args: args ?? {} });
    } catch (err) {
      return Promise.reject(`arguments of ${command} are not JSON: ${String(err)}`);
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail }));
    });
  }

  // Runs a command whose payload is raw bytes (with optional headers); the
  // answer is JSON, or a Uint8Array when the command answers bytes.
  invokeBytes<T = unknown>(command: string, body: Uint8Array, headers: Record<string, string> = {}): Promise<T> {
    const id = this.nextCallId++;
    const detail = JSON.stringify({ id, cmd: command, bytes: toBase64(body), headers });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail }));
    });
  }

  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    return () => {
      const s = this.listeners.get(event);
      if (!s) return;
      s.delete(h);
      if (s.size === 0) this.listeners.delete(event);
    };
  }

  once<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
    const off = this.listen<T>(event, (payload, name) => {
      off();
      handler(payload, name);
    });
    return off;
  }

  // Sends an event to every window of the application (windows talk to each other
  // this way), or to the windows and web views of one label.
  emit(event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }

  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return this.invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
  }

  channel<T = unknown>(onmessage: (message: T) => void = () => {}): Channel<T> {
    const ch = new Channel<T>(this.nextChannelId++, onmessage, (id) => this.channels.delete(id));
    this.channels.set(ch.id, ch as unknown as Channel<never>);
    return ch;
  }

  private onReply(reply: Reply | undefined): void {
    if (!reply || typeof reply.id !== "number") return;
    const waiter = this.pending.get(reply.id);
    if (!waiter) return;
    this.pending.delete(reply.id);
    if (reply.ok && typeof reply.bytes === "string") waiter.resolve(fromBase64(reply.bytes));
    else if (reply.ok) waiter.resolve(reply.value ?? null);
    else waiter.reject(reply.error);
  }

  private onEvent(ev: NativeEvent | undefined): void {
    if (!ev || typeof ev.event !== "string") return;
    const set = this.listeners.get(ev.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(ev.payload, ev.event);
      } catch (err) {
        console.error(`[pl-event] listener of ${ev.event} failed:`, err);
      }
    }
  }

  private onChannel(msg: ChannelMessage | undefined): void {
    if (!msg || typeof msg.id !== "number" || typeof msg.index !== "number") return;
    this.channels.get(msg.id)?.deliver(msg);
  }
}
