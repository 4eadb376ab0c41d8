import { describe, expect, it } from "vitest";
import { tallestHeight } from "../../src/lib/view/fit";

describe("tallestHeight", () => {
  it.each([
    // [work-area height in the display's pixels, devicePixelRatio, window scale factor, page px]
    ["a plain screen", 1080, 1, 1, 1064],
    ["a doubled screen (its own pixels are halves)", 540, 2, 2, 532],
    ["text 1.5 times larger", 1080, 1, 1.5, 709],
    ["both", 540, 2, 3, 354],
    ["a work area without the bottom panel", 1046, 1, 1, 1030],
  ])("%s", (_name, avail, dpr, scale, expected) => {
    expect(tallestHeight(avail, dpr, scale)).toBe(expected);
  });
  it("has no answer without a usable scale factor", () => {
    expect(tallestHeight(1080, 1, 0)).toBeUndefined();
    expect(tallestHeight(1080, 1, Number.NaN)).toBeUndefined();
    expect(tallestHeight(0, 1, 1)).toBeUndefined();
  });
});
