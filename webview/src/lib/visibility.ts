// Repeats `run` every `ms` while the page is shown. A hidden window has nothing to redraw and
// nobody to show fresh data to, so its timers would only cost CPU; what it missed while hidden is
// caught up with one run as it shows again. Returns the stop function.
export function everyWhileShown(ms: number, run: () => void): () => void {
  let missed = false;
  const timer = setInterval(() => {
    if (document.visibilityState === "hidden") missed = true;
    else run();
  }, ms);
  const onChange = () => {
    if (document.visibilityState === "hidden" || !missed) return;
    missed = false;
    run();
  };
  document.addEventListener("visibilitychange", onChange);
  return () => {
    clearInterval(timer);
    document.removeEventListener("visibilitychange", onChange);
  };
}
