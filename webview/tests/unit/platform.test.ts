import { describe, expect, it } from "vitest";
import { platformOf } from "../../src/lib/rules/platform";

describe("platformOf", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (iPad; CPU OS like Mac OS X)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["", "linux"],
  ])("%s is %s", (ua, expected) => {
    expect(platformOf(ua)).toBe(expected);
  });
});
