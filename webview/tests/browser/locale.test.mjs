import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { decodePng, fail, hold, suite } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const lang = (page) => page.evaluate(() => document.documentElement.lang);
const stored = (page) => page.evaluate(() => localStorage.getItem("NEXT_LOCALE"));
// The tray page's own update check at load is no part of switching.

describe("locale detection", () => {
  const denyStorage = (page) =>
    page.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("storage is disabled", "SecurityError");
        },
      });
    });

  for (const { name, localStorage, languages, beforeLoad, expected } of [
    { name: "a stored locale wins over the system's", localStorage: { NEXT_LOCALE: "pt-BR" }, languages: ["en-US"], expected: "pt-BR" },
    { name: "a stored English wins too", localStorage: { NEXT_LOCALE: "en" }, languages: ["pt-BR"], expected: "en" },
    { name: "a stored pt-br in lower case is no locale", localStorage: { NEXT_LOCALE: "pt-br" }, languages: ["fr", "en-GB"], expected: "en" },
    { name: "a stored pt-br falls through to the system's languages", localStorage: { NEXT_LOCALE: "pt-br" }, languages: ["pt-PT"], expected: "pt-BR" },
    { name: "the system's list in its order", languages: ["fr-CA", "fr", "pt", "en"], expected: "pt-BR" },
    { name: "no supported system language", languages: ["de-DE", "fr"], expected: "en" },
    { name: "an empty list falls back to the single language", languages: [], expected: "en" },
    { name: "unreadable storage is ignored", languages: ["pt-BR"], beforeLoad: denyStorage, expected: "pt-BR" },
  ]) {
    it(`${name}: ${expected}`, async () => {
      const fake = await s.open({ path: "/tray", localStorage, languages, beforeLoad });
      const page = fake.page;
      assert.equal(await lang(page), expected);
      await assert.doesNotReject(
        page.getByRole("combobox", { name: expected === "pt-BR" ? "Idioma" : "Language" }).waitFor(),
      );
      assert.equal(await page.getByRole("combobox").inputValue(), expected);
      // Detection only reads: nothing is told to the native side or the service at start.
      await fake.settle();
      assert.deepEqual(fake.callsOf("set_tray_locale"), []);
      assert.deepEqual(fake.callsOf("set_locale"), []);
      assert.deepEqual(fake.errors, []);
      await page.context().close();
    });
  }

  it("the single navigator language decides when the list is empty", async () => {
    const fake = await s.open({
      path: "/tray",
      beforeLoad: (page) =>
        page.addInitScript(() => {
          Object.defineProperty(Navigator.prototype, "languages", { get: () => [] });
          Object.defineProperty(Navigator.prototype, "language", { get: () => "pt-PT" });
        }),
    });
    assert.equal(await lang(fake.page), "pt-BR");
    await fake.page.context().close();
  });
});

describe("locale switcher", () => {
  // The flag is drawn from a picture, not from a font: it must show its colours on a desktop that
  // has no colour-emoji font, as this test machine has none.
  async function flagColours(page, title) {
    const flag = page.getByTitle(title).locator("img");
    await flag.evaluate((img) => img.decode());
    const image = decodePng(await flag.screenshot());
    const seen = new Set();
    for (let y = 0; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        const [r, g, b] = image.at(x, y);
        if (r > g + 60 && r > b + 40) seen.add("red");
        if (b > r + 40 && b > g + 20) seen.add("blue");
        if (g > r + 60 && g > b + 30) seen.add("green");
        if (r > 200 && g > 170 && b < 110) seen.add("yellow");
      }
    }
    return [...seen].sort();
  }

  it("offers each locale by its label and shows the active one's flag as a picture", async () => {
    const fake = await s.open({ path: "/tray", languages: ["en-US"] });
    const select = fake.page.getByRole("combobox", { name: "Language" });
    const options = await select.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    // A native list shows no pictures, and a flag emoji there is an empty box without the font.
    assert.deepEqual(options, [
      ["en", "English"],
      ["pt-BR", "Português (Brasil)"],
    ]);
    assert.deepEqual(await flagColours(fake.page, "Language"), ["blue", "red"]);
    await fake.page.context().close();
  });

  it("switching changes the page at once, remembers it and tells the tray menu, then the profile", async () => {
    const fake = await s.open({ path: "/tray", languages: ["en-US"] });
    const page = fake.page;
    // The tray view's own start-up commands are not this test's business.
    const localeCalls = () => fake.commands().filter((c) => c.cmd.endsWith("_locale"));
    await page.getByRole("combobox", { name: "Language" }).selectOption("pt-BR");
    await page.getByRole("combobox", { name: "Idioma" }).waitFor();
    assert.equal(await lang(page), "pt-BR");
    assert.equal(await stored(page), "pt-BR");
    assert.deepEqual(await flagColours(page, "Idioma"), ["blue", "green", "yellow"]);
    await fake.settle();
    assert.deepEqual(
      localeCalls().map((c) => [c.cmd, c.args]),
      [
        ["set_tray_locale", { locale: "pt-BR" }],
        ["set_locale", { locale: "pt-BR" }],
      ],
    );

    await page.getByRole("combobox", { name: "Idioma" }).selectOption("en");
    await page.getByRole("combobox", { name: "Language" }).waitFor();
    assert.equal(await lang(page), "en");
    assert.equal(await stored(page), "en");
    await fake.settle();
    assert.deepEqual(
      localeCalls().slice(2).map((c) => [c.cmd, c.args]),
      [
        ["set_tray_locale", { locale: "en" }],
        ["set_locale", { locale: "en" }],
      ],
    );
    await page.context().close();
  });

  it("a reload starts from the remembered choice", async () => {
    const fake = await s.open({ path: "/tray", languages: ["en-US"] });
    await fake.page.getByRole("combobox", { name: "Language" }).selectOption("pt-BR");
    await fake.page.reload();
    await fake.page.getByRole("combobox", { name: "Idioma" }).waitFor();
    assert.equal(await lang(fake.page), "pt-BR");
    await fake.page.context().close();
  });

  for (const [outcome, answer] of [
    ["failing", fail("not paired")],
    ["unanswered", hold()],
  ]) {
    it(`the page switches whatever the native side answers (${outcome})`, async () => {
      const fake = await s.open({
        path: "/tray",
        languages: ["en-US"],
        answers: { set_tray_locale: answer, set_locale: answer },
      });
      const page = fake.page;
      await page.getByRole("combobox", { name: "Language" }).selectOption("pt-BR");
      await fake.waitForCall("set_locale");
      assert.equal(await lang(page), "pt-BR");
      assert.equal(await stored(page), "pt-BR");
      // A second switch is not held back by the first one's pending or failed calls.
      await page.getByRole("combobox", { name: "Idioma" }).selectOption("en");
      await fake.waitForCall("set_locale", 2);
      assert.equal(await lang(page), "en");
      await fake.settle();
      assert.deepEqual(fake.errors, []);
      assert.deepEqual(
        fake.console.filter((m) => m.type === "error"),
        [],
      );
      await page.context().close();
    });
  }

  it("switches even when the choice cannot be remembered", async () => {
    const fake = await s.open({
      path: "/tray",
      languages: ["en-US"],
      beforeLoad: (page) =>
        page.addInitScript(() => {
          Storage.prototype.setItem = () => {
            throw new DOMException("quota exceeded", "QuotaExceededError");
          };
        }),
    });
    await fake.page.getByRole("combobox", { name: "Language" }).selectOption("pt-BR");
    await fake.waitForCall("set_locale");
    assert.equal(await lang(fake.page), "pt-BR");
    assert.deepEqual(fake.errors, []);
    await fake.page.context().close();
  });
});
