// The page side of the shell bridge, injected at document start into every page of the app.
// Invokes post {id, cmd, args} through the "qm" script-message handler; the native side answers
// with answer() and sends events with dispatch(). The native side fills in the two marked values;
// the browser tests inject this same file over a fake handler.
(() => {
  "use strict";
  if (window.__QM_INTERNALS__) return;
  const MAX_MESSAGE_BYTES = @MAX_MESSAGE_BYTES@;
  const TOO_LARGE = @TOO_LARGE@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!handler) { reject("the shell bridge is not available"); return; }
      const id = nextCall++;
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { id, cmd, bytes: Array.from(view) };
      } else {
        message = { id, cmd, args: args === undefined ? {} : args };
      }
      let text;
      try { text = JSON.stringify(message); } catch (e) { reject(String(e)); return; }
      // Refused here, before megabytes cross to the native side; a text of fewer code units than
      // a third of the limit cannot be longer in UTF-8.
      if (text.length * 3 > MAX_MESSAGE_BYTES && new TextEncoder().encode(text).length > MAX_MESSAGE_BYTES) {
        reject(TOO_LARGE);
        return;
      }
      pending.set(id, { resolve, reject });
      try { handler.postMessage(text); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }

  function answer(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch (e) { call.reject("malformed answer from the shell"); return; }
    (ok ? call.resolve : call.reject)(value);
  }

  function dispatch(event, text) {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try { payload = JSON.parse(text); } catch (e) { return; }
    for (const [id, fn] of Array.from(handlers)) {
      try { fn({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }

  async function listen(event, fn) {
    await invoke("plugin:event|listen", { event });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return () => {
      const handlers = listeners.get(event);
      if (handlers && handlers.delete(id)) {
        invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      }
    };
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  }

  // Elements marked data-qm-drag-region move the window with the primary button; the nearest
  // mark decides, so controls marked data-qm-drag-region="false" inside a region do not.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-qm-drag-region]");
    if (!region || region.getAttribute("data-qm-drag-region") === "false") return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, {}).catch((err) => console.error(err));
  }, true);

  Object.defineProperty(window, "__QM_INTERNALS__", {
    value: Object.freeze({ invoke, listen, emit, answer, dispatch }),
    enumerable: false, configurable: false, writable: false,
  });
})();
