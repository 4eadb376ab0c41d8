import { describe, expect, it } from "vitest";
import { LOCALES } from "../src/config";
import { DICTIONARIES, deepMerge, dictionaryFor } from "../src/dictionaries";
import en from "../src/dictionaries/en.json";
import pt from "../src/dictionaries/pt-BR.json";

describe("deepMerge", () => {
  it("merges records key by key and leaves both inputs untouched", () => {
    const base = { a: { x: "1", y: "2" }, b: "keep", c: ["l"] };
    const override = { a: { y: "two" }, c: ["m", "n"] };
    const merged = deepMerge(base, override);
    expect(merged).toEqual({ a: { x: "1", y: "two" }, b: "keep", c: ["m", "n"] });
    expect(base).toEqual({ a: { x: "1", y: "2" }, b: "keep", c: ["l"] });
    expect(merged.a).not.toBe(base.a);
  });

  it("skips undefined keys but lets an explicit null replace", () => {
    const merged = deepMerge<Record<string, unknown>>({ a: "1", b: { c: "2" } }, { a: undefined, b: null });
    expect(merged).toEqual({ a: "1", b: null });
  });

  it("replaces a record by a text and a text by a record", () => {
    expect(deepMerge<Record<string, unknown>>({ a: { x: "1" }, b: "t" }, { a: "flat", b: { y: "2" } })).toEqual({
      a: "flat",
      b: { y: "2" },
    });
  });

  it.each([
    ["no override", { a: "1" }, undefined, { a: "1" }],
    ["a null override", { a: "1" }, null, { a: "1" }],
    ["a text base", "base", "over", "over"],
    ["a null base", null, { a: "1" }, { a: "1" }],
    ["a list base", ["a"], ["b"], ["b"]],
    ["a text override", { a: "1" }, "over", "over"],
    ["a text base, null override", "base", null, "base"],
  ])("%s", (_name, base, override, expected) => {
    expect(deepMerge<unknown>(base, override as never)).toEqual(expected);
  });
});

type Tree = { [key: string]: string | Tree };

/** Every key path of a dictionary in its order, and the texts under them. */
function leaves(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === "string" ? [[prefix + key, value] as [string, string]] : leaves(value, `${prefix}${key}.`),
  );
}
const placeholders = (text: string) => [...text.matchAll(/\{\w+\}/g)].map((m) => m[0]).sort();

describe("dictionaries", () => {
  const english = leaves(en);
  const portuguese = new Map(leaves(pt as Tree));

  it("the Portuguese translation has every English key, in the same order, and no other", () => {
    expect(leaves(pt as Tree).map(([k]) => k)).toEqual(english.map(([k]) => k));
  });

  it("every text is a non-empty string", () => {
    for (const [key, text] of [...english, ...portuguese]) expect(text.trim(), key).not.toBe("");
  });

  it("every placeholder of an English text appears in its Portuguese text", () => {
    for (const [key, text] of english) expect(placeholders(portuguese.get(key) ?? ""), key).toEqual(placeholders(text));
  });

  it("the desktop section starts and ends with its fixed keys and has the three paused-task texts", () => {
    const keys = Object.keys(en.desktop);
    expect(keys.slice(0, 3)).toEqual(["loading", "pinAria", "pinOn"]);
    expect(keys.slice(-3)).toEqual(["taskPaused", "taskPausedPrompt", "taskPausedResume"]);
    expect(Object.keys(en.desktop.awayReasons)).toEqual(["lunch", "break", "meeting", "call", "errand", "sick"]);
    expect([en.desktop.taskPaused, en.desktop.taskPausedPrompt, en.desktop.taskPausedResume]).toEqual([
      "paused",
      "Paused while you were away",
      "Resume",
    ]);
  });

  it("carries the exact punctuation of the fixed texts", () => {
    expect(en.desktop.createCustom).toBe("Create \u201c{query}\u201d");
    expect(pt.desktop.assignPrompt).toBe("\u201c{title}\u201d não está atribuída a você.");
    expect(en.desktop.stopChoiceTitle).toBe("Stop {key} \u2014 update its status?");
    expect(en.desktop.awayReasonPrefix).toBe("Away \u00b7");
    expect(en.desktop.updateDownloading).toBe("Downloading update {version}\u2026");
    expect(en.desktop.passwordPlaceholder).toBe("\u2022".repeat(8));
  });

  it("each locale has a complete dictionary; anything else gets English", () => {
    for (const locale of LOCALES) expect(leaves(dictionaryFor(locale)).map(([k]) => k)).toEqual(english.map(([k]) => k));
    expect(dictionaryFor("pt-BR").desktop.auditEmpty).toBe("Nenhum evento ainda.");
    expect(dictionaryFor("pt-BR").topbarMenu.language).toBe("Idioma");
    for (const other of ["pt-br", "fr", "", null, undefined]) expect(dictionaryFor(other)).toBe(DICTIONARIES.en);
  });
});
