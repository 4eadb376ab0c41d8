import { describe, expect, it } from "vitest";
import { platformOf } from "../../src/lib/rules/platform";
import { dashboardPath, deviceLabel, nextHeight, storeProblemOf } from "../../src/routes/tray/rules";

describe("tray rules", () => {
  it.each([
    ["credential_store_locked", "locked"],
    ["Could not read credentials: credential_store_locked", "locked"],
    ["credential_store_unavailable", "missing"],
    ["keyring locked", undefined],
    ["The name org.freedesktop.secrets was not provided by any .service files", undefined],
    [undefined, undefined],
  ])("the failure %j names the store problem %j", (text, problem) => {
    expect(storeProblemOf(text)).toBe(problem);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macOS agent"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/131.0", "Windows agent"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Desktop agent"],
    ["", "Desktop agent"],
  ])("device label of %j", (ua, label) => {
    expect(deviceLabel(platformOf(ua))).toBe(label);
  });

  it.each([
    [{ slug: "core" }, "/t/core/dashboard"],
    [{ slug: "../admin?x=1#y" }, "/t/..%2Fadmin%3Fx%3D1%23y/dashboard"],
    [{ slug: "" }, "/"],
    [{ slug: null }, "/"],
    [null, "/"],
  ])("dashboard of %j", (team, path) => {
    expect(dashboardPath(team)).toBe(path);
  });

  it.each([
    [412.2, 0, 413],
    [413, 413, undefined],
    [412.0001, 413, undefined],
    [0, 413, undefined],
    [-3, 0, undefined],
    [300, 413, 300],
  ])("frame %d after %d: %s", (frame, last, next) => {
    expect(nextHeight(frame, last)).toBe(next);
  });
});
