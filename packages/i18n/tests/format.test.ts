import { describe, expect, it } from "vitest";
import { format } from "../src/format";

describe("format", () => {
  it.each([
    ["{n} online", { n: 3 }, "3 online"],
    ["{online} of {total} active", { online: 0, total: 5 }, "0 of 5 active"],
    ["{n} online", { n: 1.5 }, "1.5 online"],
    ["{n} online", { n: -2 }, "-2 online"],
    ["Update {version} is ready", {}, "Update {version} is ready"],
    ["Update {version} is ready", { version: null }, "Update {version} is ready"],
    ["Update {version} is ready", { version: undefined }, "Update {version} is ready"],
    ["Update {version} is ready", { version: "" }, "Update  is ready"],
    ["{a}{a} {b_2}", { a: "x", b_2: "y" }, "xx y"],
    // Only word characters make a placeholder; other braces are text.
    ["{ n } {n-1} {}", { n: 1 }, "{ n } {n-1} {}"],
    // A value is inserted as it is, never read as a template itself.
    ["Create “{query}”", { query: "{query} $& $1" }, "Create “{query} $& $1”"],
    // Names of the object's prototype are not values.
    ["{toString} {constructor}", { n: 1 }, "{toString} {constructor}"],
  ])("%j with %j", (template, values, expected) => {
    expect(format(template, values)).toBe(expected);
  });

  it("returns the template unchanged without values", () => {
    expect(format("{n} online")).toBe("{n} online");
  });
});
