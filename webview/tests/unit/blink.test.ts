import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { blink } from "../../src/lib/rules/blink";

// The page's visibility and one element's classes, as much of the DOM as the blink touches.
class FakeDocument extends EventTarget {
  visibilityState: "visible" | "hidden" = "visible";
  show(state: "visible" | "hidden") {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}
const dot = () => {
  const classes = new Set<string>();
  const node = {
    classList: {
      toggle: (c: string) => (classes.has(c) ? classes.delete(c) : classes.add(c)),
      remove: (c: string) => classes.delete(c),
    },
  };
  return { node: node as unknown as HTMLElement, dim: () => classes.has("dim") };
};

describe("live dot blink", () => {
  let doc: FakeDocument;
  beforeEach(() => {
    vi.useFakeTimers();
    doc = new FakeDocument();
    vi.stubGlobal("document", doc);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("dims for the second half of each 2 s cycle, rests lit while hidden and stops when destroyed", () => {
    const d = dot();
    const action = blink(d.node);
    const seen = [0, 1, 2, 3].map(() => {
      vi.advanceTimersByTime(1000);
      return d.dim();
    });
    expect(seen).toEqual([true, false, true, false]);

    vi.advanceTimersByTime(1000);
    doc.show("hidden");
    expect(d.dim()).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(d.dim()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);

    doc.show("visible");
    vi.advanceTimersByTime(1000);
    expect(d.dim()).toBe(true);

    action.destroy();
    expect(vi.getTimerCount()).toBe(0);
    doc.show("hidden");
    doc.show("visible");
    expect(vi.getTimerCount()).toBe(0);
  });
});
