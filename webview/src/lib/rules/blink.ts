/**
 * The live dot beside a tracked task: two steps a cycle of 2 s, dim for the second. A CSS
 * animation, even one in steps, keeps WebKit's frame clock ticking 60 times a second for as long
 * as a task is tracked, with a message between the processes each frame; this timer changes the
 * dot only at its steps, and rests while the page is hidden (the dot shows lit when it returns).
 */
export function blink(node: HTMLElement): { destroy(): void } {
  let timer: ReturnType<typeof setInterval> | undefined;
  const follow = () => {
    if (document.visibilityState === "hidden") {
      clearInterval(timer);
      timer = undefined;
      node.classList.remove("dim");
    } else if (timer === undefined) {
      timer = setInterval(() => node.classList.toggle("dim"), 1000);
    }
  };
  follow();
  document.addEventListener("visibilitychange", follow);
  return {
    destroy() {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", follow);
    },
  };
}
