import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { start } from "../../src/lib/view/start";

describe("start", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs the poll and the tick at their intervals until stopped", () => {
    const poll = vi.fn();
    const tick = vi.fn();
    const stop = start({ tag: "[t]", pollMs: 60, poll, tickMs: 15, tick, listeners: [] });
    vi.advanceTimersByTime(60);
    expect([poll.mock.calls.length, tick.mock.calls.length]).toEqual([1, 4]);
    stop();
    vi.advanceTimersByTime(600);
    expect([poll.mock.calls.length, tick.mock.calls.length]).toEqual([1, 4]);
  });

  it("stops every listener, also one that answers only after the stop; a failed one only warns", async () => {
    const early = vi.fn();
    const late = vi.fn();
    let answerLate: (stop: () => void) => void = () => {};
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stop = start({
      tag: "[t]",
      pollMs: 60,
      poll: () => {},
      tickMs: 15,
      tick: () => {},
      listeners: [
        () => Promise.resolve(early),
        () => new Promise((ok) => (answerLate = ok)),
        () => Promise.reject(new Error("no bridge")),
      ],
    });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[t]", expect.any(Error)));
    expect(early).not.toHaveBeenCalled();
    stop();
    expect(early).toHaveBeenCalledTimes(1);
    answerLate(late);
    await vi.waitFor(() => expect(late).toHaveBeenCalledTimes(1));
    stop();
    expect(early).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
