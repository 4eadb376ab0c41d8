import { beforeEach, describe, expect, it, vi } from "vitest";

const checkUpdate = vi.fn(() => Promise.resolve(null));
vi.mock("../../src/lib/bridge/shell", () => ({
  checkUpdate,
  invoke: vi.fn(() => Promise.resolve(null)),
  relaunch: vi.fn(() => Promise.resolve()),
}));
vi.stubGlobal("localStorage", { getItem: () => null, setItem: () => {} });
vi.stubGlobal("navigator", { languages: ["en-US"], language: "en-US" });

vi.useFakeTimers();
const { startUpdater, CHECK_INTERVAL_MS } = await import("../../src/lib/state/updater.svelte");

beforeEach(() => checkUpdate.mockClear());

describe("update store", () => {
  it("startUpdater twice starts one poll", async () => {
    startUpdater();
    startUpdater();
    await vi.advanceTimersByTimeAsync(0);
    expect(checkUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(checkUpdate).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(checkUpdate).toHaveBeenCalledTimes(3);
  });
});
