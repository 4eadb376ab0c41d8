// The pages' way to the native shell: commands, events and the calls on their own window.
// Every call goes through the bridge the shell injects before any page script runs.
// An element with the attribute data-qm-drag-region moves its window when dragged with the
// primary button; the shell handles that itself.

function bridge() {
  const internals = window.__QM_INTERNALS__;
  if (!internals) throw new Error("not running inside the Quillmarsh shell");
  return internals;
}

/** Invokes a command; resolves with its JSON value, rejects with its error value. */
export function invoke(cmd, args = {}) {
  try {
    return bridge().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(String(e.message ?? e));
  }
}

/** Listens to an event sent to every page; resolves with a function that stops listening. */
export function listen(event, handler) {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(String(e.message ?? e));
  }
}

/** Sends an event to every page (this one included). */
export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
}

export class LogicalSize {
  constructor(width, height) { this.width = width; this.height = height; this.logical = true; }
}
export class PhysicalSize {
  constructor(width, height) { this.width = width; this.height = height; this.logical = false; }
}
export class LogicalPosition {
  constructor(x, y) { this.x = x; this.y = y; this.logical = true; }
}
export class PhysicalPosition {
  constructor(x, y) { this.x = x; this.y = y; this.logical = false; }
}

const win = (cmd, args = {}) => invoke(`plugin:window|${cmd}`, args);

/** The window that holds this page. Sizes and positions read back are physical pixels. */
export function getCurrentWindow() {
  return {
    show: () => win("show"),
    hide: () => win("hide"),
    close: () => win("close"),
    setFocus: () => win("set_focus"),
    isVisible: () => win("is_visible"),
    isFocused: () => win("is_focused"),
    scaleFactor: () => win("scale_factor"),
    innerSize: () => win("inner_size"),
    outerSize: () => win("outer_size"),
    innerPosition: () => win("inner_position"),
    outerPosition: () => win("outer_position"),
    currentMonitor: () => win("current_monitor"),
    setSize: (size) => win("set_size", { width: size.width, height: size.height, logical: !!size.logical }),
    setPosition: (pos) => win("set_position", { x: pos.x, y: pos.y, logical: !!pos.logical }),
    startDragging: () => win("start_dragging"),
  };
}

/** Restarts the program (used after an update was installed). */
export function relaunch() {
  return invoke("plugin:process|restart");
}

/** The application's version from its configuration. */
export function getVersion() {
  return invoke("plugin:app|version");
}
