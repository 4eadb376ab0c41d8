// The view's subscription to its team's live channel: opened for the snapshot's team and member,
// closed when they go, its token kept fresh from the agent's cache, the member's presence
// published on it, and the teammates' task and presence broadcasts applied to the snapshot.
import { RealtimeClient, type RealtimeChannel } from "@supabase/realtime-js";
import { untrack } from "svelte";
import {
  ECHO_RELOAD_SPACING_MS,
  JOIN_LIMIT_MS,
  REFRESH_RETRY_MS,
  channelName,
  checkPresenceChange,
  checkTaskChange,
  realtimeEndpoint,
  refreshDelayMs,
  withPresenceChange,
  withTaskChange,
} from "./broadcast";
import type { Bootstrap, RealtimeBootstrap, TeammateStatus } from "./records";
import { invoke } from "./shell";

/** What the channel reads from and writes to the view it serves (the view's page data). */
export interface RealtimeView {
  /** The prefix of the view's console texts. */
  readonly tag: string;
  /** The snapshot, replaced whole; reading it inside the channel effect makes it follow. */
  boot: Bootstrap | undefined;
  readonly offlineSeenAtByUser: Map<string, number>;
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
  onOwnTaskChange?(boot: Bootstrap): void;
}

export interface Realtime {
  /** Publishes the member's presence on the open channel; does nothing without one. */
  publishPresence(): void;
  closeRealtimeChannel(): void;
}

/**
 * Sets up the channel effects of a view; call while its component initialises. The channel
 * closes when the component is destroyed.
 */
export function createRealtime(view: RealtimeView, options: RealtimeOptions = {}): Realtime {
  let client: RealtimeClient | null = null;
  let channel: RealtimeChannel | null = null;
  let channelTeamId: string | null = null;
  let channelUserId: string | null = null;
  let realtimeRefreshHandle: ReturnType<typeof setTimeout> | null = null;
  // Every open and every close moves it on, so an open whose token arrives late can tell that it
  // was overtaken and must not create a channel.
  let generation = 0;
  let opening: { teamId: string; userId: string } | null = null;

  const warn = (what: string, e: unknown) => console.warn(`${view.tag} ${what}`, e);

  function publishPresence() {
    if (!channel) return;
    const at = new Date().toISOString();
    channel.track({ status: view.presenceStatus(), at }).catch(() => {});
  }

  function clearRefresh() {
    if (realtimeRefreshHandle !== null) clearTimeout(realtimeRefreshHandle);
    realtimeRefreshHandle = null;
  }

  function closeRealtimeChannel() {
    generation += 1;
    opening = null;
    clearRefresh();
    if (echoReloadHandle !== null) clearTimeout(echoReloadHandle);
    echoReloadHandle = null;
    clearJoinWatch();
    const ch = channel;
    channel = null;
    channelTeamId = null;
    channelUserId = null;
    // Sends the leave and takes the channel out of the client's registry at once, so a quick
    // re-open of the same topic gets a new channel, not this leaving one.
    if (ch && client) void client.removeChannel(ch);
  }

  function scheduleRealtimeRefresh(expiresAt: unknown) {
    clearRefresh();
    realtimeRefreshHandle = setTimeout(refreshRealtimeAuth, refreshDelayMs(expiresAt, Date.now()));
  }

  async function refreshRealtimeAuth() {
    realtimeRefreshHandle = null;
    if (!client || !channel) return;
    const mine = generation;
    try {
      const rb = await invoke<RealtimeBootstrap>("get_realtime_bootstrap");
      // An answer for a channel that was closed meanwhile must not touch its successor.
      if (mine !== generation) return;
      void client.setAuth(rb.token);
      scheduleRealtimeRefresh(rb.expires_at);
    } catch (e) {
      warn("realtime token refresh failed:", e);
      if (mine !== generation || !channel) return;
      clearRefresh();
      realtimeRefreshHandle = setTimeout(refreshRealtimeAuth, REFRESH_RETRY_MS);
    }
  }

  // The member's own presence comes back as a broadcast after every beat, and a busy or hostile
  // channel can repeat it without end: the first reload starts at once, the next no sooner than
  // ECHO_RELOAD_SPACING_MS after it, and the echoes in between share that one.
  let lastEchoReload = Number.NEGATIVE_INFINITY;
  let echoReloadHandle: ReturnType<typeof setTimeout> | null = null;

  function echoReload() {
    echoReloadHandle = null;
    lastEchoReload = performance.now();
    void view.load();
  }

  function reloadForEcho() {
    if (echoReloadHandle !== null) return;
    const wait = lastEchoReload + ECHO_RELOAD_SPACING_MS - performance.now();
    if (wait <= 0) echoReload();
    else echoReloadHandle = setTimeout(echoReload, wait);
  }

  function onTaskChanged(payload: unknown) {
    const checked = checkTaskChange(payload);
    if (!checked.ok) return warn("task_changed dropped:", checked.error);
    const boot = view.boot;
    if (!boot) return;
    const next = withTaskChange(boot, checked.value);
    view.boot = next.boot;
    if (next.self) options.onOwnTaskChange?.(next.boot);
  }

  function onPresenceChanged(payload: unknown) {
    const checked = checkPresenceChange(payload);
    if (!checked.ok) return warn("presence_changed dropped:", checked.error);
    const msg = checked.value;
    const boot = view.boot;
    if (boot?.user != null && msg.user_id === boot.user.id) {
      void view.syncOwnPresence(msg.status);
      reloadForEcho();
    }
    if (!boot) return;
    const next = withPresenceChange(boot, msg, Date.now(), view.offlineSeenAtByUser);
    if (next) view.boot = next;
  }

  async function openRealtimeChannel(teamId: string, userId: string) {
    closeRealtimeChannel();
    const mine = generation;
    opening = { teamId, userId };
    let rb: RealtimeBootstrap;
    try {
      rb = await invoke<RealtimeBootstrap>("get_realtime_bootstrap");
      if (mine !== generation) return;
      // An unusable project address or key fails here, like a failed answer.
      client ??= new RealtimeClient(realtimeEndpoint(rb.supabase_url), { params: { apikey: rb.supabase_anon_key } });
    } catch (e) {
      if (mine === generation) opening = null;
      warn("realtime bootstrap failed:", e);
      return;
    }
    opening = null;
    void client.setAuth(rb.token);
    // Presence must be on in the join even without a presence listener, or the service drops
    // the tracks.
    const ch = client.channel(channelName(teamId), {
      config: { private: true, presence: { key: userId, enabled: true } },
    });
    ch.on("broadcast", { event: "task_changed" }, (msg) => onTaskChanged(msg.payload));
    ch.on("broadcast", { event: "presence_changed" }, (msg) => onPresenceChanged(msg.payload));
    ch.subscribe((status) => {
      if (channel !== ch) return;
      if (status === "SUBSCRIBED") {
        clearJoinWatch();
        publishPresence();
      } else watchJoin(teamId, userId);
    });
    channel = ch;
    channelTeamId = teamId;
    channelUserId = userId;
    watchJoin(teamId, userId);
    scheduleRealtimeRefresh(rb.expires_at);
  }

  // A server that takes the connection but never answers its upgrade leaves the socket
  // connecting for good, and the client then neither fails nor tries again. A channel that has
  // not joined within JOIN_LIMIT_MS of its open, or of losing its join, starts over on a new
  // connection.
  let joinWatchHandle: ReturnType<typeof setTimeout> | null = null;

  function clearJoinWatch() {
    if (joinWatchHandle !== null) clearTimeout(joinWatchHandle);
    joinWatchHandle = null;
  }

  function watchJoin(teamId: string, userId: string) {
    if (joinWatchHandle !== null) return;
    joinWatchHandle = setTimeout(() => {
      joinWatchHandle = null;
      void reconnect(teamId, userId);
    }, JOIN_LIMIT_MS);
  }

  async function reconnect(teamId: string, userId: string) {
    warn("realtime channel not joined in time, connecting again:", channelName(teamId));
    const mine = generation;
    const c = client;
    // The socket goes first, while the channel still holds its place, so that the client waits
    // for the close instead of finding a close already under way.
    await c?.disconnect();
    if (mine !== generation) return;
    closeRealtimeChannel();
    // The old join and leave, buffered for the connection that never opened, must not reach the
    // next one.
    c?.sendBuffer.splice(0);
    void openRealtimeChannel(teamId, userId);
  }

  $effect(() => {
    const boot = view.boot;
    const teamId = boot?.team?.id ?? null;
    const userId = boot?.user?.id ?? null;
    untrack(() => {
      if (!teamId || !userId) return closeRealtimeChannel();
      if (channel && channelTeamId === teamId && channelUserId === userId) return;
      if (opening && opening.teamId === teamId && opening.userId === userId) return;
      void openRealtimeChannel(teamId, userId);
    });
  });

  // Teammates see a switch at once, not after the next heartbeat came back as a broadcast.
  $effect(() => {
    void view.online;
    void view.manualStatus;
    const hydrated = view.onlineHydrated;
    untrack(() => {
      if (hydrated) publishPresence();
    });
  });

  $effect(() => () => closeRealtimeChannel());

  return { publishPresence, closeRealtimeChannel };
}
