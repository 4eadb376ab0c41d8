// The pages' only way to the native shell: commands, events, the page's own window, the updater
// and the restart. Every call goes through the bridge the shell injects before any page script
// runs; nothing else in the pages touches it, so tests can install a bridge of their own.
// The one other caller is the error-reporting script the shell injects into every page
// (src/reporting/page): it has its own copy of the bridge call, since it is a bundle of its own,
// built apart from the pages and running before their modules load, so it cannot import this one.
// An element with the attribute data-qm-drag-region moves its window when dragged with the
// primary button; the shell's bridge handles that itself. The nearest mark decides: a control
// marked data-qm-drag-region="false" inside a region does not move the window.

import type { Commands, CoreEvents, ShellCommand } from "./ipc.generated";

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;
export type InvokeArgs = Record<string, unknown>;

/** The events the pages send one another, with their payloads. */
export interface PageEvents {
  "qm:activity-refresh": null;
}
export type Events = CoreEvents & PageEvents;

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

interface Bridge {
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<UnlistenFn>;
  emit(event: string, payload: unknown): Promise<void>;
}

declare global {
  interface Window {
    __QM_INTERNALS__?: Bridge;
  }
}

function bridge(): Bridge {
  const internals = window.__QM_INTERNALS__;
  if (!internals) throw new Error("not running inside the Quillmarsh shell");
  return internals;
}

const message = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** The error text of a rejected command: the shell rejects with the command's text. */
export const errorText = message;

function call<T>(cmd: string, args: InvokeArgs): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(message(e));
  }
}

/**
 * Runs a command of the core; resolves with its answer, rejects with its error (the command's
 * text). The name, the argument keys and their types are the core's (ipc.generated.ts), so the
 * type check refuses a call the core would refuse.
 */
export function invoke<C extends CommandName>(
  cmd: C,
  ...args: Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]
): Promise<CommandResult<C>> {
  return call(cmd, (args[0] ?? {}) as InvokeArgs);
}

/** Runs one of the shell's own commands (a window's, the updater's): only those it serves. */
function shellInvoke<T = void>(cmd: ShellCommand, args: InvokeArgs = {}): Promise<T> {
  return call<T>(cmd, args);
}

/** Listens to an event sent to every page; resolves with a function that stops listening. */
export function listen<E extends keyof Events>(
  event: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (event: ShellEvent) => void);
  } catch (e) {
    return Promise.reject(message(e));
  }
}

/** Sends an event to every page, this one included. */
export function emit<E extends keyof PageEvents>(event: E, payload?: PageEvents[E]): Promise<void> {
  return shellInvoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
}

export class LogicalSize {
  readonly logical = true;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
}
export class PhysicalSize {
  readonly logical = false;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
}
export class LogicalPosition {
  readonly logical = true;
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}
}
export class PhysicalPosition {
  readonly logical = false;
  constructor(
    readonly x: number,
    readonly y: number,
  ) {}
}

export interface Size {
  width: number;
  height: number;
}
export interface Position {
  x: number;
  y: number;
}
/** The window that holds this page. Sizes and positions read back are physical pixels. */
export interface ShellWindow {
  hide(): Promise<void>;
  scaleFactor(): Promise<number>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  outerPosition(): Promise<Position>;
  /** Where the pointer is on the screen, physical pixels. */
  cursorPosition(): Promise<Position>;
  setSize(size: LogicalSize | PhysicalSize): Promise<void>;
  setPosition(position: LogicalPosition | PhysicalPosition): Promise<void>;
}

type WindowCommand = Extract<ShellCommand, `plugin:window|${string}`> extends `plugin:window|${infer C}` ? C : never;
const win = <T = void>(cmd: WindowCommand, args: InvokeArgs = {}) => shellInvoke<T>(`plugin:window|${cmd}`, args);

export function getCurrentWindow(): ShellWindow {
  return {
    hide: () => win("hide"),
    scaleFactor: () => win<number>("scale_factor"),
    innerSize: () => win<Size>("inner_size"),
    outerSize: () => win<Size>("outer_size"),
    outerPosition: () => win<Position>("outer_position"),
    cursorPosition: () => win<Position>("cursor_position"),
    setSize: (size) => win("set_size", { width: size.width, height: size.height, logical: size.logical }),
    setPosition: (pos) => win("set_position", { x: pos.x, y: pos.y, logical: pos.logical }),
  };
}

/** What the updater's check found: a release newer than the running version. */
export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** Downloads the release, verifies its signature and installs it; rejects on any failure. */
  downloadAndInstall(): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** Asks the updater for a newer release: resolves to null when there is none. */
export async function checkUpdate(): Promise<Update | null> {
  const found = await shellInvoke<UpdateMetadata | null>("plugin:updater|check");
  if (!found) return null;
  return {
    version: found.version,
    currentVersion: found.currentVersion,
    date: found.date ?? null,
    body: found.body ?? null,
    downloadAndInstall: () => shellInvoke("plugin:updater|download_and_install", { rid: found.rid }),
  };
}

/** Ends the agent and starts it again. */
export function relaunch(): Promise<void> {
  return shellInvoke("plugin:process|restart");
}
