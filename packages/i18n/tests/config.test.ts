import { describe, expect, it } from "vitest";
import { isLocale, matchAcceptLanguage } from "../src/config";

describe("isLocale", () => {
  it.each([
    ["en", true],
    ["pt-BR", true],
    ["pt-br", false],
    ["PT-BR", false],
    ["pt", false],
    ["en-US", false],
    ["", false],
    [" en", false],
    [null, false],
    [undefined, false],
  ])("%j is %s", (value, expected) => {
    expect(isLocale(value)).toBe(expected);
  });
});

describe("matchAcceptLanguage", () => {
  it.each([
    // The base match on pt wins by quality over an exact English entry.
    ["pt-PT,en;q=0.8", "pt-BR"],
    ["en-US;q=0.5,pt;q=0.9", "pt-BR"],
    ["fr-CA,fr;q=0.9", null],
    ["pt;q=0", null],
    ["pt;q=-1,en;q=0.1", "en"],
    ["", null],
    [null, null],
    [undefined, null],
    [" , ;q=1", null],
    // Exact tags, any case; whitespace around parts and parameters.
    ["PT-br", "pt-BR"],
    ["  en-GB ; q=0.7 ,  fr ", "en"],
    // Equal qualities keep their order; no quality means 1.
    ["pt-PT;q=0.5,en;q=0.5", "pt-BR"],
    ["en;q=0.5,pt-PT;q=0.5", "en"],
    ["fr,pt", "pt-BR"],
    // A quality that cannot be read counts as 1; only the first q= parameter counts.
    ["en;q=abc,pt;q=0.9", "en"],
    ["en;level=1;q=0.2;q=0.9,pt;q=0.5", "pt-BR"],
    // The longest leading number: 0.9x reads as 0.9.
    ["en;q=0.8,pt;q=0.9x", "pt-BR"],
    // Only the text before the first "-" of each side is compared for a base match.
    ["pt-BR-x-custom", "pt-BR"],
    ["*", null],
  ])("%j gives %j", (header, expected) => {
    expect(matchAcceptLanguage(header)).toBe(expected);
  });
});
