// The data logic both views run, one instance per view: the snapshot and its reloading, the
// activity counters, the member's online flag and manual status, the end of the session.
// The native side owns the online flag, the manual status and the counters; a view mirrors them,
// pushes its changes and adopts what the native side answers.
import { isLocale } from "@quillmarsh/i18n/config";
import { bounded } from "../bridge/bounds";
import { i18n } from "./i18n.svelte";
import {
  cutAwayReason,
  isSessionEnded,
  manualStatusOf,
  normalizeBootstrapSnapshot,
  ownBeatsLate,
  ownRow,
  presenceStatusFromManual,
  serviceTimeAt,
  snapshotCurrent,
  snapshotTime,
  type HeldSnapshot,
  type ManualStatus,
  type SnapshotTime,
  type TeammateStatus,
} from "../rules/presence";
import type { ActivitySnapshot, Bootstrap } from "../bridge/ipc.generated";
import { emit, errorText, invoke, listen, type UnlistenFn } from "../bridge/shell";
import { Team, type TeamRow } from "./team.svelte";

export type ViewTag = "[tray]" | "[widget]";

/** The native side's code for a keyring that is locked (its unlock prompt open or dismissed). */
const STORE_LOCKED = "credential_store_locked";

/** How a view runs the logic the two views share: everything in which the tray and the widget differ. */
export interface ViewPolicy {
  /** The prefix of the view's console texts. */
  readonly tag: ViewTag;
  /** Failed loads and task actions show in the view's error line; without one, only on the console. */
  readonly errorLine: boolean;
  /** How many assigned tasks the picker lists beyond the suggestions. */
  readonly extrasLimit: number;
  /**
   * The picker fetches the assigned and suggested lists at each opening and forgets them after an
   * import; otherwise it fetches the suggestions once and renews them only after a typed task.
   */
  readonly listsEachOpening: boolean;
  /** Closing the picker clears its search; otherwise the search stays until the next opening. */
  readonly closingClearsSearch: boolean;
  /** A task action does nothing while another runs; otherwise only the disabled controls keep it out. */
  readonly busyGuard: boolean;
}

export interface PageDataOptions {
  policy: ViewPolicy;
  /** Called after a load found the session gone and the snapshot was dropped. */
  onSessionEnded?: () => void;
  /** Awaited once the native side took a switch of the online flag, before the counters are read. */
  onOnlineSwitched?: () => Promise<unknown>;
}

export const ACTIVITY_REFRESH = "qm:activity-refresh";
export const ONLINE_CHANGED = "qm:online-changed";

/** The view state, one per view. */
export class PageData {
  readonly policy: ViewPolicy;
  readonly tag: ViewTag;
  readonly #options: PageDataOptions;

  #boot = $state.raw<HeldSnapshot | undefined>(undefined);
  online = $state(true);
  onlineHydrated = $state(false);
  // Written only through #setManual, which keeps the away reason in step.
  #manualStatus = $state<ManualStatus | null>(null);
  awayReason = $state<string | null>(null);
  awayMenuOpen = $state(false);
  awayCustom = $state("");
  activity = $state.raw<ActivitySnapshot | undefined>(undefined);
  /** The view clock, advanced by tick(). */
  now = $state(Date.now());
  /** The error line of a view that has one. */
  err = $state<string | undefined>(undefined);
  // Set once this view has read the member's status or the member changed it: until then its
  // pushes would only wipe what the other view or the service holds.
  #pushArmed = false;
  readonly offlineSeenAtByUser = new Map<string, number>();
  // When the snapshot was made and arrived, and whether a renewal failed since.
  #time = $state.raw<SnapshotTime | undefined>(undefined);
  readonly #team = new Team(() => this.serviceNow, this.offlineSeenAtByUser);

  /** The snapshot, replaced whole (a load, a broadcast or a task-list refresh builds a new one). */
  get boot(): HeldSnapshot | undefined {
    return this.#boot;
  }
  set boot(b: HeldSnapshot | undefined) {
    this.#boot = b;
    this.#team.sync(b?.team_snapshot ?? [], b?.user?.id ?? undefined);
  }

  /** The teammates (never the member) in snapshot order, aged at the view clock. */
  get roster(): TeamRow[] {
    return this.#team.rows;
  }

  /** The roster by status; the same list while the order holds. */
  get teammates(): TeamRow[] {
    return this.#team.byStatus;
  }

  /** The teammates by status without those shown offline. */
  get activeTeammates(): TeamRow[] {
    return this.#team.active;
  }

  /** The service's time at the view clock, as far as the snapshot tells; the view clock without one. */
  get serviceNow(): number {
    return this.#time ? serviceTimeAt(this.#time, this.now) : this.now;
  }

  /** The service's time now, for what happens between ticks (a broadcast). */
  serviceTime(): number {
    return this.#time ? serviceTimeAt(this.#time, Date.now()) : Date.now();
  }

  /** The snapshot still tells how the team is; otherwise the views show it as it was. */
  get current(): boolean {
    return this.#time !== undefined && snapshotCurrent(this.#time, this.now);
  }

  /** The member is online but the service is not hearing from this agent. */
  get beatsLate(): boolean {
    const b = this.#boot;
    if (!this.online || !this.#time || !b) return false;
    return ownBeatsLate(ownRow(b), this.current, this.serviceNow);
  }

  /** The member's manual status as this view knows it. */
  get manualStatus(): ManualStatus | null {
    return this.#manualStatus;
  }

  constructor(options: PageDataOptions) {
    this.#options = options;
    this.policy = options.policy;
    this.tag = options.policy.tag;
  }

  /**
   * Tells the native side the member's manual status and reason: the one way they leave this
   * view, taken at each change once the view may. Resolves whether the native side took them.
   */
  #pushManual(): Promise<boolean> {
    const status = this.manualStatus;
    return invoke("set_manual_status", { status, awayReason: status === "away" ? this.awayReason : null }).then(
      () => true,
      () => false,
    );
  }

  /** A manual status; any other than away drops the reason and closes its chooser. */
  #setManual(status: ManualStatus | null): void {
    this.#manualStatus = status;
    if (status === "away") return;
    this.awayReason = null;
    this.awayMenuOpen = false;
  }

  #showError(text: string): void {
    // A locked keyring is the member's to fix: they read how, in their language.
    if (this.policy.errorLine) this.err = text.includes(STORE_LOCKED) ? i18n.dict.desktop.keyringLockedTryAgain : text;
  }

  /** Runs one command whose failure only goes to the error line; resolves whether it succeeded. */
  async attempt(run: () => Promise<unknown>): Promise<boolean> {
    try {
      await run();
      return true;
    } catch (e) {
      this.#showError(errorText(e));
      return false;
    }
  }

  /** Advances the view clock. */
  tick(): void {
    this.now = Date.now();
  }

  presenceStatus(): TeammateStatus {
    return presenceStatusFromManual(this.manualStatus, this.online);
  }

  async #readActivity(): Promise<void> {
    this.activity = await invoke("session_activity");
  }

  async refreshActivity(): Promise<void> {
    await this.#readActivity().catch(() => {});
  }

  /** Re-baselines the native counters from a snapshot; never fails. */
  async syncActivity(b: HeldSnapshot): Promise<void> {
    // The core always sends the totals; a page given a record without them counts from zero.
    const today = b.activity_today ?? { active_seconds: 0, idle_seconds: 0 };
    const cur = b.current;
    try {
      await invoke("sync_activity", {
        todayActive: today.active_seconds,
        todayIdle: today.idle_seconds,
        // A realtime change of the member's own task puts it in without its seconds.
        taskActive: cur ? (cur.active_seconds ?? 0) : null,
        taskIdle: cur ? (cur.idle_seconds ?? 0) : null,
      });
      await this.#readActivity();
      await emit(ACTIVITY_REFRESH);
    } catch {
      // The counters keep their values; the next load tries again.
    }
  }

  /**
   * Reconciles the member's own presence with a reading of the service. manual and reason are
   * undefined when the reading did not carry them, which keeps the view's values.
   */
  async syncOwnPresence(status: string, manual?: string | null, reason?: string | null): Promise<void> {
    const nextOnline = status !== "offline";
    let effective: unknown;
    try {
      effective = await invoke("sync_online_silent", { online: nextOnline });
    } catch {
      return;
    }
    if (typeof effective !== "boolean") return;
    this.online = effective;
    this.onlineHydrated = true;
    // A reading the native side refused (a manual switch moments ago) is stale as a whole.
    if (effective !== nextOnline || manual === undefined) return;
    const [wasStatus, wasReason] = [this.manualStatus, this.awayReason];
    const nextManual = manualStatusOf(manual);
    if (wasStatus !== nextManual) this.#setManual(nextManual);
    if (reason !== undefined) this.awayReason = nextManual === "away" ? reason : null;
    // The first reading is echoed, so that the native side holds what the service holds.
    const changed = wasStatus !== nextManual || (nextManual === "away" && this.awayReason !== wasReason);
    if (changed || !this.#pushArmed) void this.#pushManual();
    this.#pushArmed = true;
  }

  #ownPresenceFrom(raw: Bootstrap): Promise<void> {
    const me = ownRow(raw);
    if (!me) return Promise.resolve();
    const manual = "manual_status" in me ? (me.manual_status ?? null) : undefined;
    const reason = "away_reason" in me ? (me.away_reason ?? null) : undefined;
    return this.syncOwnPresence(me.status, manual, reason);
  }

  async #fetchSnapshot(): Promise<Bootstrap | undefined> {
    try {
      const raw = bounded(await invoke("fetch_bootstrap"));
      if (!raw || typeof raw !== "object") throw new Error("the snapshot was empty");
      return raw;
    } catch (e) {
      const text = errorText(e);
      if (isSessionEnded(text)) {
        this.boot = undefined;
        this.#time = undefined;
        this.err = undefined;
        this.#options.onSessionEnded?.();
      } else {
        this.#showError(text);
        if (this.#time && this.#time.failedMs === undefined) this.#time = { ...this.#time, failedMs: Date.now() };
      }
      return undefined;
    }
  }

  // At most one load runs and one waits behind it, however many callers ask.
  #loading: Promise<boolean> | null = null;
  #queued: Promise<boolean> | null = null;

  /**
   * Loads the snapshot: adopts it, re-baselines the counters, adopts the profile's locale and the
   * member's own presence. Resolves true when a snapshot arrived. A call while a load runs joins
   * the one queued behind it, so its snapshot is always read after the call.
   */
  load(): Promise<boolean> {
    if (this.#loading === null) return this.#startLoad();
    if (this.#queued === null) {
      const next = () => {
        this.#queued = null;
        return this.#startLoad();
      };
      this.#queued = this.#loading.then(next, next);
    }
    return this.#queued;
  }

  #startLoad(): Promise<boolean> {
    const run = this.#loadOnce().finally(() => {
      if (this.#loading === run) this.#loading = null;
    });
    this.#loading = run;
    return run;
  }

  async #loadOnce(): Promise<boolean> {
    const raw = await this.#fetchSnapshot();
    if (!raw) return false;
    const time = snapshotTime(raw.served_at, Date.now());
    this.#time = time;
    const b = normalizeBootstrapSnapshot(raw, time.servedMs, this.offlineSeenAtByUser);
    this.boot = b;
    this.err = undefined;
    void this.syncActivity(b);
    const locale = raw.user?.locale;
    if (isLocale(locale)) i18n.sync(locale);
    await this.#ownPresenceFrom(raw);
    return true;
  }

  async toggleOnline(): Promise<void> {
    const next = !this.online;
    this.online = next;
    try {
      await invoke("set_online", { online: next });
    } catch (e) {
      this.online = !next;
      this.#showError(errorText(e));
      return;
    }
    await this.#options.onOnlineSwitched?.();
    await this.refreshActivity();
    await emit(ACTIVITY_REFRESH).catch(() => {});
  }

  /** Reads the native online flag (at mount). */
  async readOnline(): Promise<void> {
    try {
      const value = await invoke("is_online");
      if (typeof value === "boolean") this.online = value;
    } catch {
      // Stays online, as the agent starts.
    }
    this.onlineHydrated = true;
  }

  /** Listens to the two events both views follow; resolves with a function that stops both. */
  async listenEvents(): Promise<UnlistenFn> {
    const stops = await Promise.all([
      listen(ONLINE_CHANGED, (e) => {
        if (typeof e.payload?.online === "boolean") this.online = e.payload.online;
        this.onlineHydrated = true;
      }).catch(() => undefined),
      listen(ACTIVITY_REFRESH, () => void this.refreshActivity()).catch(() => undefined),
    ]);
    return () => stops.forEach((stop) => stop?.());
  }

  /** Tray quick actions: focus and meeting toggle, away toggles and opens the reason chooser. */
  toggleManual(kind: ManualStatus): void {
    this.#pushArmed = true;
    if (this.manualStatus === kind) this.#setManual(null);
    else {
      this.#setManual(kind);
      if (kind === "away") this.awayMenuOpen = true;
    }
    void this.#pushManual();
  }

  async chooseAwayReason(label: string): Promise<void> {
    const reason = cutAwayReason(label);
    this.#pushArmed = true;
    this.awayReason = reason;
    this.awayCustom = "";
    this.awayMenuOpen = false;
    if (!(await this.#pushManual())) return;
    // A new reason alone keeps the status "away", which the regular beat would not announce.
    invoke("force_presence_beat").catch(() => {});
  }

  async submitAwayCustom(): Promise<void> {
    const text = this.awayCustom.trim();
    if (text) await this.chooseAwayReason(text);
  }
}
