// The account session and the sign-in flows.
import { AccountClient, AccountError, type Challenge } from "../account/client";
import { key, parseSession, readPref, safeGet, sessionIsValid, writePref, type KV, type Session } from "../formats/prefs";
import { Store } from "../lib/store";
import type { Api, SignInGrant } from "../bridge/api";

export interface AccountState {
  session: Session | null;
  siteUrl: string;
  busy: boolean;
  error: string | null;
  challenge: (Challenge & { email: string; sentAt: number }) | null;
}

const SESSION_KEY = key("session.v1");

export class AccountStore {
  readonly store: Store<AccountState>;
  readonly client: AccountClient;
  private heartbeatTimer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly kv: KV, private readonly api: Api, platform: () => string, version: () => string) {
    this.store = new Store<AccountState>({
      session: parseSession(safeGet(kv, SESSION_KEY)), siteUrl: readPref(kv, "siteUrl"), busy: false, error: null, challenge: null,
    });
    this.client = new AccountClient({
      fetch: (url, init) => api.httpFetch(url, init),
      siteUrl: () => this.store.get().siteUrl,
      token: () => this.store.get().session?.token ?? null,
      platform, version,
    });
  }

  get signedIn(): boolean {
    return sessionIsValid(this.store.get().session);
  }

  // Another window signed in or out, or changed the site: read both again.
  reload(): void {
    const session = parseSession(safeGet(this.kv, SESSION_KEY));
    const siteUrl = readPref(this.kv, "siteUrl");
    const cur = this.store.get();
    if (JSON.stringify(session) === JSON.stringify(cur.session) && siteUrl === cur.siteUrl) return;
    const signedOut = !session;
    this.store.set((s) => ({ ...s, session, siteUrl, ...(signedOut ? { challenge: null } : { challenge: null, error: null, busy: false }) }));
  }

  setSiteUrl(url: string): void {
    writePref(this.kv, "siteUrl", url.trim());
    this.store.set((s) => ({ ...s, siteUrl: readPref(this.kv, "siteUrl") }));
  }

  private take(session: Session): void {
    try {
      this.kv.setItem(SESSION_KEY, JSON.stringify(session));
    } catch {
      // Kept for this run.
    }
    this.store.set((s) => ({ ...s, session, busy: false, error: null, challenge: null }));
  }

  private async run(work: () => Promise<void>): Promise<void> {
    this.store.set((s) => ({ ...s, busy: true, error: null }));
    try {
      await work();
    } catch (err) {
      const message = err instanceof AccountError || err instanceof Error ? err.message : String(err);
      this.store.set((s) => ({ ...s, busy: false, error: message, ...(err instanceof AccountError && err.expired ? { challenge: null } : {}) }));
      return;
    }
    this.store.set((s) => ({ ...s, busy: false }));
  }

  signInWithPassword(email: string, password: string): Promise<void> {
    return this.run(async () => {
      const answer = await this.client.login(email, password);
      if (answer.kind === "session") this.take(answer.session);
      else this.store.set((s) => ({ ...s, challenge: { ...answer.challenge, email: email.trim(), sentAt: Date.now() } }));
    });
  }

  verifyCode(code: string): Promise<void> {
    const ch = this.store.get().challenge;
    if (!ch) return Promise.resolve();
    return this.run(async () => this.take(await this.client.verify(ch.challenge, code)));
  }

  resendCode(): Promise<void> {
    const ch = this.store.get().challenge;
    if (!ch) return Promise.resolve();
    return this.run(async () => {
      await this.client.resend(ch.challenge);
      this.store.set((s) => (s.challenge ? { ...s, challenge: { ...s.challenge, sentAt: Date.now() } } : s));
    });
  }

  // "Forgot passcode?": a new sign-in unlocks only for the same account. Another
  // account's new session is ended; the same account's is taken, ending the old
  // one when the token differs.
  async acceptReauth(session: Session): Promise<"same" | "different"> {
    const cur = this.store.get().session;
    if (cur && session.user.email.trim().toLowerCase() !== cur.user.email.trim().toLowerCase()) {
      void this.client.logoutToken(session.token).catch(() => {});
      return "different";
    }
    if (cur && cur.token !== session.token) void this.client.logoutToken(cur.token).catch(() => {});
    this.take(session);
    return "same";
  }

  cancelChallenge(): void {
    this.store.set((s) => ({ ...s, challenge: null, error: null }));
  }

  signInWithBrowser(): Promise<void> {
    return this.run(async () => {
      let grant: SignInGrant;
      try {
        grant = await this.api.browserSignIn(this.store.get().siteUrl);
      } catch (err) {
        throw new Error(/cancel/i.test(String(err)) ? "Sign-in cancelled." : String(err));
      }
      this.take(await this.client.exchangeToken(grant.code, grant.codeVerifier, grant.redirectUri));
    });
  }

  cancelBrowserSignIn(): void {
    void this.api.cancelBrowserSignIn().catch(() => {});
  }

  // Asks the service about the session; 401 ends it here.
  async refresh(): Promise<void> {
    const s = this.store.get().session;
    if (!s) return;
    try {
      const me = await this.client.me();
      const expiresAt = Date.parse(me.expires_at);
      this.take({ ...s, emailVerified: me.email_verified === true, user: me.user ?? s.user, expiresAt: Number.isFinite(expiresAt) ? expiresAt : s.expiresAt });
    } catch (err) {
      if (err instanceof AccountError && err.status === 401) this.clear();
    }
  }

  async signOut(): Promise<void> {
    try {
      await this.client.logout();
    } catch {
      // Signed out here whatever the service says.
    }
    this.clear();
  }

  clear(): void {
    try {
      this.kv.removeItem(SESSION_KEY);
    } catch {
      // Nothing stored.
    }
    this.store.set((s) => ({ ...s, session: null, challenge: null }));
  }

  // At start, then every 30 minutes; failures are ignored.
  startHeartbeat(): () => void {
    const beat = () => {
      if (this.store.get().session?.token && this.store.get().siteUrl) void this.client.heartbeat().catch(() => {});
    };
    beat();
    this.heartbeatTimer = setInterval(beat, 30 * 60_000);
    return () => clearInterval(this.heartbeatTimer);
  }
}
