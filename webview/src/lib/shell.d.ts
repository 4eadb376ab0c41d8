// Types of shell.js for TypeScript pages.
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type UnlistenFn = () => void;

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | Uint8Array | ArrayBuffer): Promise<T>;
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>;
export function emit(event: string, payload?: unknown): Promise<void>;

export class LogicalSize { constructor(width: number, height: number); width: number; height: number; logical: true; }
export class PhysicalSize { constructor(width: number, height: number); width: number; height: number; logical: false; }
export class LogicalPosition { constructor(x: number, y: number); x: number; y: number; logical: true; }
export class PhysicalPosition { constructor(x: number, y: number); x: number; y: number; logical: false; }

export interface Size { width: number; height: number; }
export interface Position { x: number; y: number; }
export interface Monitor { name: string; position: Position; size: Size; scaleFactor: number; }

export interface ShellWindow {
  show(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  setFocus(): Promise<void>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  scaleFactor(): Promise<number>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  innerPosition(): Promise<Position>;
  outerPosition(): Promise<Position>;
  currentMonitor(): Promise<Monitor | null>;
  setSize(size: LogicalSize | PhysicalSize): Promise<void>;
  setPosition(position: LogicalPosition | PhysicalPosition): Promise<void>;
  startDragging(): Promise<void>;
}
export function getCurrentWindow(): ShellWindow;
export function relaunch(): Promise<void>;
export function getVersion(): Promise<string>;
