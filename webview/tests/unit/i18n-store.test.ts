import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve(null));
vi.mock("../../src/lib/bridge/shell", () => ({ invoke }));

const storage = new Map<string, string>();
vi.stubGlobal("localStorage", {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => void storage.set(k, v),
});
vi.stubGlobal("navigator", { languages: ["en-US"], language: "en-US" });

const { createI18n } = await import("../../src/lib/state/i18n.svelte");

beforeEach(() => {
  storage.clear();
  invoke.mockClear();
});

const calls = () => invoke.mock.calls.map(([cmd, args]) => [cmd, args]);

describe("page locale store", () => {
  it("set switches, remembers and tells the tray menu and the profile, even for the current locale", () => {
    const store = createI18n("en");
    store.set("pt-BR");
    expect([store.locale, store.dict.desktop.auditEmpty]).toEqual(["pt-BR", "Nenhum evento ainda."]);
    store.set("pt-BR");
    expect(storage.get("NEXT_LOCALE")).toBe("pt-BR");
    expect(calls()).toEqual([
      ["set_tray_locale", { locale: "pt-BR" }],
      ["set_locale", { locale: "pt-BR" }],
      ["set_tray_locale", { locale: "pt-BR" }],
      ["set_locale", { locale: "pt-BR" }],
    ]);
  });

  it("sync adopts a new locale without writing it back to the service", () => {
    const store = createI18n("en");
    store.sync("pt-BR");
    expect([store.locale, store.dict.topbarMenu.language]).toEqual(["pt-BR", "Idioma"]);
    expect(storage.get("NEXT_LOCALE")).toBe("pt-BR");
    expect(calls()).toEqual([["set_tray_locale", { locale: "pt-BR" }]]);
  });

  it("sync with the current locale does nothing", () => {
    const store = createI18n("pt-BR");
    store.sync("pt-BR");
    expect(calls()).toEqual([]);
    expect(storage.has("NEXT_LOCALE")).toBe(false);
  });

  it("a rejected command is swallowed", async () => {
    invoke.mockImplementation(() => Promise.reject("not paired"));
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    const store = createI18n("en");
    store.set("pt-BR");
    await new Promise((ok) => setTimeout(ok, 0));
    process.off("unhandledRejection", unhandled);
    expect(store.locale).toBe("pt-BR");
    expect(unhandled).not.toHaveBeenCalled();
  });
});
