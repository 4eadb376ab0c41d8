// The data logic both views run, one instance per view: the snapshot and its reloading, the
// activity counters, the member's online flag and manual status, the end of the session.
// The native side owns the online flag, the manual status and the counters; a view mirrors them,
// pushes its changes and adopts what the native side answers.
import { isLocale } from "@quillmarsh/i18n/config";
import { untrack } from "svelte";
import { i18n } from "./i18n.svelte";
import {
  byStatus,
  cutAwayReason,
  isSessionEnded,
  manualStatusOf,
  normalizeBootstrapSnapshot,
  normalizeTeammatePresence,
  ownRow,
  presenceStatusFromManual,
} from "./presence";
import { type ActivitySnapshot, type Bootstrap, type ManualStatus, type Teammate, errorText } from "./records";
import { emit, invoke, listen, type UnlistenFn } from "./shell";

export type ViewTag = "[tray]" | "[widget]";

export interface PageDataOptions {
  /** Which view this copy serves; also the prefix of its console texts. */
  tag: ViewTag;
  /** Called after a load found the session gone and the snapshot was dropped. */
  onSessionEnded?: () => void;
  /** Called after each push of the manual status (the tray publishes its presence then). */
  onManualStatusPushed?: () => void;
}

export const ACTIVITY_REFRESH = "qm:activity-refresh";
export const ONLINE_CHANGED = "qm:online-changed";

export type PageData = ReturnType<typeof createPageData>;

/** Creates the view state; call while the view component initialises (it installs an effect). */
export function createPageData(options: PageDataOptions) {
  const tray = options.tag === "[tray]";

  let boot = $state.raw<Bootstrap | undefined>(undefined);
  let online = $state(true);
  let onlineHydrated = $state(false);
  let manualStatus = $state<ManualStatus | null>(null);
  let awayReason = $state<string | null>(null);
  let awayMenuOpen = $state(false);
  let awayCustom = $state("");
  let activity = $state.raw<ActivitySnapshot | undefined>(undefined);
  let now = $state(Date.now());
  let err = $state<string | undefined>(undefined);
  // Set once this view has read the member's status or the member changed it: until then its
  // pushes would only wipe what the other view or the service holds.
  let pushArmed = $state(false);
  const offlineSeenAtByUser = new Map<string, number>();

  // Teammates without the member's own row, aged at the view clock, by status.
  const teammates = $derived.by((): Teammate[] => {
    const b = boot;
    const me = b?.user?.id;
    if (!b || me == null) return [];
    const t = now;
    return byStatus(
      b.team_snapshot.filter((row) => row.user_id !== me).map((row) => normalizeTeammatePresence(row, t, offlineSeenAtByUser)),
    );
  });

  $effect(() => {
    const status = manualStatus;
    const armed = pushArmed;
    let reason: string | null = null;
    if (status === "away") reason = awayReason;
    else
      untrack(() => {
        if (tray) {
          awayReason = null;
          awayMenuOpen = false;
        } else if (awayReason !== null) awayReason = null;
      });
    if (!armed) return;
    invoke("set_manual_status", { status, awayReason: reason }).catch(() => {});
    options.onManualStatusPushed?.();
  });

  async function readActivity(): Promise<void> {
    activity = await invoke<ActivitySnapshot>("session_activity");
  }

  async function refreshActivity(): Promise<void> {
    await readActivity().catch(() => {});
  }

  /** Re-baselines the native counters from a snapshot; never fails. */
  async function syncActivity(b: Bootstrap): Promise<void> {
    const today = b.activity_today ?? { active_seconds: 0, idle_seconds: 0 };
    const cur = b.current;
    try {
      await invoke("sync_activity", {
        todayActive: today.active_seconds,
        todayIdle: today.idle_seconds,
        taskActive: cur ? (cur.active_seconds ?? 0) : null,
        taskIdle: cur ? (cur.idle_seconds ?? 0) : null,
      });
      await readActivity();
      await emit(ACTIVITY_REFRESH);
    } catch {
      // The counters keep their values; the next load tries again.
    }
  }

  /**
   * Reconciles the member's own presence with a reading of the service. manual and reason are
   * undefined when the reading did not carry them, which keeps the view's values.
   */
  async function syncOwnPresence(status: string, manual?: string | null, reason?: string | null): Promise<void> {
    const nextOnline = status !== "offline";
    let effective: unknown;
    try {
      effective = await invoke<boolean>("sync_online_silent", { online: nextOnline });
    } catch {
      return;
    }
    if (typeof effective !== "boolean") return;
    online = effective;
    onlineHydrated = true;
    // A reading the native side refused (a manual switch moments ago) is stale as a whole.
    if (effective !== nextOnline || manual === undefined) return;
    const nextManual = manualStatusOf(manual);
    if (manualStatus !== nextManual) manualStatus = nextManual;
    if (reason !== undefined) {
      const nextReason = nextManual === "away" ? reason : null;
      if (awayReason !== nextReason) awayReason = nextReason;
    }
    pushArmed = true;
  }

  function ownPresenceFrom(raw: Bootstrap): Promise<void> {
    const me = ownRow(raw);
    if (!me) return Promise.resolve();
    const manual = "manual_status" in me ? (me.manual_status ?? null) : undefined;
    const reason = "away_reason" in me ? (me.away_reason ?? null) : undefined;
    return syncOwnPresence(me.status, manual, reason);
  }

  function adoptLocale(raw: Bootstrap): void {
    const locale = raw.user?.locale;
    if (isLocale(locale)) i18n.sync(locale);
  }

  async function fetchSnapshot(): Promise<Bootstrap | undefined> {
    try {
      const raw = await invoke<Bootstrap>("fetch_bootstrap");
      if (!raw || typeof raw !== "object") throw new Error("the snapshot was empty");
      return raw;
    } catch (e) {
      const text = errorText(e);
      if (isSessionEnded(text)) {
        boot = undefined;
        if (tray) err = undefined;
        options.onSessionEnded?.();
      } else if (tray) err = text;
      return undefined;
    }
  }

  const normalized = (raw: Bootstrap) =>
    normalizeBootstrapSnapshot({ ...raw, tasks: raw.tasks ?? [] }, Date.now(), offlineSeenAtByUser);

  /** The tray's snapshot load; resolves true when a snapshot arrived. */
  async function loadBootstrap(): Promise<boolean> {
    const raw = await fetchSnapshot();
    if (!raw) return false;
    const b = normalized(raw);
    boot = b;
    err = undefined;
    void syncActivity(b);
    adoptLocale(raw);
    await ownPresenceFrom(raw);
    return true;
  }

  /** The widget's snapshot load; resolves true when a snapshot arrived. */
  async function refresh(): Promise<boolean> {
    const raw = await fetchSnapshot();
    if (!raw) return false;
    const b = normalized(raw);
    boot = b;
    adoptLocale(raw);
    const presence = ownPresenceFrom(raw);
    void syncActivity(b);
    await presence;
    return true;
  }

  /** This view's snapshot load. */
  const reload = (): Promise<boolean> => (tray ? loadBootstrap() : refresh());

  async function toggleOnline(): Promise<void> {
    const next = !online;
    online = next;
    try {
      await invoke("set_online", { online: next });
    } catch (e) {
      online = !next;
      if (tray) err = errorText(e);
      return;
    }
    if (!tray) await refresh();
    await refreshActivity();
    await emit(ACTIVITY_REFRESH).catch(() => {});
  }

  /** Reads the native online flag (at mount). */
  async function readOnline(): Promise<void> {
    try {
      const value = await invoke<boolean>("is_online");
      if (typeof value === "boolean") online = value;
    } catch {
      // Stays online, as the agent starts.
    }
    onlineHydrated = true;
  }

  /** Listens to the two events both views follow; resolves with a function that stops both. */
  async function listenEvents(): Promise<UnlistenFn> {
    const stops = await Promise.all([
      listen<{ online?: unknown }>(ONLINE_CHANGED, (e) => {
        if (typeof e.payload?.online === "boolean") online = e.payload.online;
        onlineHydrated = true;
      }).catch(() => undefined),
      listen(ACTIVITY_REFRESH, () => void refreshActivity()).catch(() => undefined),
    ]);
    return () => stops.forEach((stop) => stop?.());
  }

  /** Tray quick actions: focus and meeting toggle, away toggles and opens the reason chooser. */
  function toggleManual(kind: ManualStatus): void {
    pushArmed = true;
    if (manualStatus === kind) {
      manualStatus = null;
      return;
    }
    manualStatus = kind;
    if (kind === "away") awayMenuOpen = true;
  }

  async function chooseAwayReason(label: string): Promise<void> {
    const reason = cutAwayReason(label);
    pushArmed = true;
    awayReason = reason;
    awayCustom = "";
    awayMenuOpen = false;
    try {
      await invoke("set_manual_status", { status: "away", awayReason: reason });
    } catch {
      return;
    }
    // A new reason alone keeps the status "away", which the regular beat would not announce.
    invoke("force_presence_beat").catch(() => {});
  }

  async function submitAwayCustom(): Promise<void> {
    const text = awayCustom.trim();
    if (text) await chooseAwayReason(text);
  }

  return {
    tag: options.tag,
    get boot() {
      return boot;
    },
    /** Replaces the snapshot whole (a broadcast or a task-list refresh builds a new one). */
    set boot(next: Bootstrap | undefined) {
      boot = next;
    },
    get online() {
      return online;
    },
    get onlineHydrated() {
      return onlineHydrated;
    },
    get manualStatus() {
      return manualStatus;
    },
    get awayReason() {
      return awayReason;
    },
    get awayMenuOpen() {
      return awayMenuOpen;
    },
    set awayMenuOpen(open: boolean) {
      awayMenuOpen = open;
    },
    get awayCustom() {
      return awayCustom;
    },
    set awayCustom(text: string) {
      awayCustom = text;
    },
    get activity() {
      return activity;
    },
    get now() {
      return now;
    },
    /** The tray's error line. */
    get err() {
      return err;
    },
    set err(text: string | undefined) {
      err = text;
    },
    get teammates() {
      return teammates;
    },
    offlineSeenAtByUser,
    /** Advances the view clock. */
    tick(): void {
      now = Date.now();
    },
    presenceStatus: () => presenceStatusFromManual(manualStatus, online),
    loadBootstrap,
    refresh,
    reload,
    syncActivity,
    refreshActivity,
    syncOwnPresence,
    toggleOnline,
    readOnline,
    listenEvents,
    toggleManual,
    chooseAwayReason,
    submitAwayCustom,
  };
}
