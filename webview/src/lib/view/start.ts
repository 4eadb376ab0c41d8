// The timers and listeners a view runs while it is mounted, started together and stopped
// together by the function start() returns.
import type { UnlistenFn } from "../bridge/shell";

export interface StartOptions {
  /** The prefix of the view's console texts. */
  tag: string;
  /** The reload interval and what it runs. */
  pollMs: number;
  poll: () => void;
  /** The clock interval and what it runs. */
  tickMs: number;
  tick: () => void;
  /** Listeners to start; each resolves with the function that stops it. */
  listeners: (() => Promise<UnlistenFn>)[];
}

/** Starts the view's polls, ticks and listeners; call the result to stop them all. */
export function start(options: StartOptions): () => void {
  const poll = setInterval(options.poll, options.pollMs);
  const tick = setInterval(options.tick, options.tickMs);
  const stops: UnlistenFn[] = [];
  // A listener that answers after the view stopped is stopped at once.
  let stopped = false;
  for (const listen of options.listeners) {
    listen().then(
      (stop) => (stopped ? stop() : stops.push(stop)),
      (e) => console.warn(options.tag, e),
    );
  }
  return () => {
    stopped = true;
    clearInterval(poll);
    clearInterval(tick);
    for (const stop of stops.splice(0)) stop();
  };
}
