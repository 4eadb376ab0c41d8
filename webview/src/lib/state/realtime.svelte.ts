// The view's subscription to its team's live channel: opened for the snapshot's team and member,
// closed when they go, its token kept fresh from the agent's cache, the member's presence
// published on it, and the teammates' task and presence broadcasts applied to the snapshot.
import { RealtimeClient, type RealtimeChannel } from "@supabase/realtime-js";
import { untrack } from "svelte";
import {
  ECHO_RELOAD_SPACING_MS,
  JOIN_LIMIT_MS,
  REFRESH_RETRY_MS,
  TEAMMATE_BATCH_MS,
  channelName,
  checkPresenceChange,
  checkTaskChange,
  realtimeEndpoint,
  refreshDelayMs,
  withPresenceChange,
  withTaskChange,
} from "../rules/broadcast";
import type { RealtimeBootstrap } from "../bridge/ipc.generated";
import type { HeldSnapshot, TeammateStatus } from "../rules/presence";
import { invoke } from "../bridge/shell";

/** What the channel reads from and writes to the view it serves (the view's page data). */
export interface RealtimeView {
  /** The prefix of the view's console texts. */
  readonly tag: string;
  /** The snapshot, replaced whole; reading it inside the channel effect makes it follow. */
  boot: HeldSnapshot | undefined;
  readonly offlineSeenAtByUser: Map<string, number>;
  /** The service's time now, which the team's timestamps are compared with. */
  serviceTime(): number;
  readonly online: boolean;
  readonly onlineHydrated: boolean;
  readonly manualStatus: string | null;
  /** The status the member publishes. */
  presenceStatus(): TeammateStatus;
  /** The member's own computed status from a broadcast; manual status and reason not given. */
  syncOwnPresence(status: TeammateStatus): unknown;
  /** A snapshot load, not awaited. */
  load(): unknown;
}

export interface RealtimeOptions {
  /** Called with the new snapshot after the member's own task changed elsewhere. */
  onOwnTaskChange?(boot: HeldSnapshot): void;
}

/**
 * The channel of a view; create it while the view component initialises (it installs effects).
 * The channel closes when the component is destroyed.
 */
export class Realtime {
  readonly #view: RealtimeView;
  readonly #options: RealtimeOptions;
  #client: RealtimeClient | null = null;
  #channel: RealtimeChannel | null = null;
  #channelTeamId: string | null = null;
  #channelUserId: string | null = null;
  #refreshHandle: ReturnType<typeof setTimeout> | null = null;
  // Every open and every close moves it on, so an open whose token arrives late can tell that it
  // was overtaken and must not create a channel.
  #generation = 0;
  #opening: { teamId: string; userId: string } | null = null;
  // The member's own presence comes back as a broadcast after every beat, and a busy or hostile
  // channel can repeat it without end: the first reload starts at once, the next no sooner than
  // ECHO_RELOAD_SPACING_MS after it, and the echoes in between share that one.
  #lastEchoReload = Number.NEGATIVE_INFINITY;
  #echoReloadHandle: ReturnType<typeof setTimeout> | null = null;
  // A server that takes the connection but never answers its upgrade leaves the socket
  // connecting for good, and the client then neither fails nor tries again. A channel that has
  // not joined within JOIN_LIMIT_MS of its open, or of losing its join, starts over on a new
  // connection.
  #joinWatchHandle: ReturnType<typeof setTimeout> | null = null;
  // A teammate's change after a quiet spell is applied at once; those that follow within
  // TEAMMATE_BATCH_MS are held, in order, and applied together, so a busy channel redraws the
  // views a few times a second instead of once a change.
  readonly #held: ((boot: HeldSnapshot) => HeldSnapshot)[] = [];
  #holdHandle: ReturnType<typeof setTimeout> | null = null;

  constructor(view: RealtimeView, options: RealtimeOptions = {}) {
    this.#view = view;
    this.#options = options;

    $effect(() => {
      const boot = view.boot;
      const teamId = boot?.team?.id ?? null;
      const userId = boot?.user?.id ?? null;
      untrack(() => {
        if (!teamId || !userId) return this.closeRealtimeChannel();
        if (this.#channel && this.#channelTeamId === teamId && this.#channelUserId === userId) return;
        if (this.#opening && this.#opening.teamId === teamId && this.#opening.userId === userId) return;
        void this.#open(teamId, userId);
      });
    });

    // Teammates see a switch at once, not after the next heartbeat came back as a broadcast. This
    // is the one place a change is published, so one change puts one frame on the channel.
    $effect(() => {
      void view.online;
      void view.manualStatus;
      const hydrated = view.onlineHydrated;
      untrack(() => {
        if (hydrated) this.#publishPresence();
      });
    });

    // The one teardown of the channel, for every view that made one.
    $effect(() => () => this.closeRealtimeChannel());
  }

  #warn(what: string, e: unknown): void {
    console.warn(`${this.#view.tag} ${what}`, e);
  }

  /** Publishes the member's presence on the open channel; does nothing without one. */
  #publishPresence(): void {
    if (!this.#channel) return;
    const at = new Date().toISOString();
    this.#channel.track({ status: this.#view.presenceStatus(), at }).catch(() => {});
  }

  #clearRefresh(): void {
    if (this.#refreshHandle !== null) clearTimeout(this.#refreshHandle);
    this.#refreshHandle = null;
  }

  closeRealtimeChannel(): void {
    this.#generation += 1;
    this.#opening = null;
    this.#clearRefresh();
    if (this.#echoReloadHandle !== null) clearTimeout(this.#echoReloadHandle);
    this.#echoReloadHandle = null;
    // Held changes go with their channel: it closes for another team, the session's end, or a
    // join that never came, and the next snapshot load tells what they would have.
    if (this.#holdHandle !== null) clearTimeout(this.#holdHandle);
    this.#holdHandle = null;
    this.#held.splice(0);
    this.#clearJoinWatch();
    const ch = this.#channel;
    this.#channel = null;
    this.#channelTeamId = null;
    this.#channelUserId = null;
    // Sends the leave and takes the channel out of the client's registry at once, so a quick
    // re-open of the same topic gets a new channel, not this leaving one.
    if (ch && this.#client) void this.#client.removeChannel(ch);
  }

  #scheduleRefresh(expiresAt: unknown): void {
    this.#clearRefresh();
    this.#refreshHandle = setTimeout(() => void this.#refreshAuth(), refreshDelayMs(expiresAt, Date.now()));
  }

  async #refreshAuth(): Promise<void> {
    this.#refreshHandle = null;
    if (!this.#client || !this.#channel) return;
    const mine = this.#generation;
    try {
      const rb = await invoke("get_realtime_bootstrap");
      // An answer for a channel that was closed meanwhile must not touch its successor.
      if (mine !== this.#generation) return;
      void this.#client.setAuth(rb.token);
      this.#scheduleRefresh(rb.expires_at);
    } catch (e) {
      this.#warn("realtime token refresh failed:", e);
      if (mine !== this.#generation || !this.#channel) return;
      this.#clearRefresh();
      this.#refreshHandle = setTimeout(() => void this.#refreshAuth(), REFRESH_RETRY_MS);
    }
  }

  #echoReload(): void {
    this.#echoReloadHandle = null;
    this.#lastEchoReload = performance.now();
    void this.#view.load();
  }

  #reloadForEcho(): void {
    if (this.#echoReloadHandle !== null) return;
    const wait = this.#lastEchoReload + ECHO_RELOAD_SPACING_MS - performance.now();
    if (wait <= 0) this.#echoReload();
    else this.#echoReloadHandle = setTimeout(() => this.#echoReload(), wait);
  }

  /** Applies the changes to the snapshot in order, as one new snapshot. */
  #applyAll(changes: readonly ((boot: HeldSnapshot) => HeldSnapshot)[]): void {
    const boot = this.#view.boot;
    if (!boot || changes.length === 0) return;
    const next = changes.reduce((b, change) => change(b), boot);
    if (next !== boot) this.#view.boot = next;
  }

  #applyTeammate(change: (boot: HeldSnapshot) => HeldSnapshot): void {
    if (this.#holdHandle !== null) {
      this.#held.push(change);
      return;
    }
    this.#applyAll([change]);
    this.#holdHandle = setTimeout(() => this.#releaseHeld(), TEAMMATE_BATCH_MS);
  }

  #releaseHeld(): void {
    this.#holdHandle = null;
    if (this.#held.length === 0) return;
    this.#applyAll(this.#held.splice(0));
    this.#holdHandle = setTimeout(() => this.#releaseHeld(), TEAMMATE_BATCH_MS);
  }

  #onTaskChanged(payload: unknown): void {
    const checked = checkTaskChange(payload);
    if (!checked.ok) return this.#warn("task_changed dropped:", checked.error);
    const msg = checked.value;
    const boot = this.#view.boot;
    if (!boot) return;
    // The member's own task is theirs to see at once.
    if (boot.user != null && msg.user_id === boot.user.id) {
      const next = withTaskChange(boot, msg);
      this.#view.boot = next.boot;
      this.#options.onOwnTaskChange?.(next.boot);
    } else this.#applyTeammate((b) => withTaskChange(b, msg).boot);
  }

  #onPresenceChanged(payload: unknown): void {
    const checked = checkPresenceChange(payload);
    if (!checked.ok) return this.#warn("presence_changed dropped:", checked.error);
    const msg = checked.value;
    const boot = this.#view.boot;
    const own = boot?.user != null && msg.user_id === boot.user.id;
    if (own) {
      void this.#view.syncOwnPresence(msg.status);
      this.#reloadForEcho();
    }
    if (!boot) return;
    const at = this.#view.serviceTime();
    const change = (b: HeldSnapshot) => withPresenceChange(b, msg, at, this.#view.offlineSeenAtByUser) ?? b;
    if (own) this.#applyAll([change]);
    else this.#applyTeammate(change);
  }

  async #open(teamId: string, userId: string): Promise<void> {
    this.closeRealtimeChannel();
    const mine = this.#generation;
    this.#opening = { teamId, userId };
    let rb: RealtimeBootstrap;
    let client: RealtimeClient;
    try {
      rb = await invoke("get_realtime_bootstrap");
      if (mine !== this.#generation) return;
      // An unusable project address or key fails here, like a failed answer.
      client = this.#client ??= new RealtimeClient(realtimeEndpoint(rb.supabase_url), {
        params: { apikey: rb.supabase_anon_key },
      });
    } catch (e) {
      if (mine === this.#generation) this.#opening = null;
      this.#warn("realtime bootstrap failed:", e);
      return;
    }
    this.#opening = null;
    void client.setAuth(rb.token);
    // Presence must be on in the join even without a presence listener, or the service drops
    // the tracks.
    const ch = client.channel(channelName(teamId), {
      config: { private: true, presence: { key: userId, enabled: true } },
    });
    ch.on("broadcast", { event: "task_changed" }, (msg) => this.#onTaskChanged(msg.payload));
    ch.on("broadcast", { event: "presence_changed" }, (msg) => this.#onPresenceChanged(msg.payload));
    ch.subscribe((status) => {
      if (this.#channel !== ch) return;
      if (status === "SUBSCRIBED") {
        this.#clearJoinWatch();
        this.#publishPresence();
      } else this.#watchJoin(teamId, userId);
    });
    this.#channel = ch;
    this.#channelTeamId = teamId;
    this.#channelUserId = userId;
    this.#watchJoin(teamId, userId);
    this.#scheduleRefresh(rb.expires_at);
  }

  #clearJoinWatch(): void {
    if (this.#joinWatchHandle !== null) clearTimeout(this.#joinWatchHandle);
    this.#joinWatchHandle = null;
  }

  #watchJoin(teamId: string, userId: string): void {
    if (this.#joinWatchHandle !== null) return;
    this.#joinWatchHandle = setTimeout(() => {
      this.#joinWatchHandle = null;
      void this.#reconnect(teamId, userId);
    }, JOIN_LIMIT_MS);
  }

  async #reconnect(teamId: string, userId: string): Promise<void> {
    this.#warn("realtime channel not joined in time, connecting again:", channelName(teamId));
    const mine = this.#generation;
    const c = this.#client;
    // The socket goes first, while the channel still holds its place, so that the client waits
    // for the close instead of finding a close already under way.
    await c?.disconnect();
    if (mine !== this.#generation) return;
    this.closeRealtimeChannel();
    // The old join and leave, buffered for the connection that never opened, must not reach the
    // next one.
    c?.sendBuffer.splice(0);
    void this.#open(teamId, userId);
  }
}
