import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { fail, hold, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const RESTART = "plugin:process|restart";
const SIX_HOURS = 21_600_000;
const UPDATE = { rid: 7, version: "0.9.1", currentVersion: "0.9.0", date: null, body: null };

const banner = (page) => page.getByRole("status");
const bannerText = async (page) => ((await banner(page).count()) ? (await banner(page).innerText()).trim() : null);

const menuCheck = async (fake) => {
  // The tray view's listener for the menu's "Check for updates…" is registered.
  await until(() =>
    assert.ok(fake.callsOf("plugin:event|listen").some((c) => c.args.event === "qm:check-updates"), "the tray view never listened for qm:check-updates"),
  );
  await fake.emit("qm:check-updates");
};

// The page's clock stands still except when a test moves it, so the 4 s and 6 h timers are exact.
const START = new Date("2026-12-16T10:00:00Z").getTime();
async function open(options = {}) {
  const fake = await s.open({ clock: { time: START }, ...options });
  await fake.page.clock.pauseAt(START + 3_600_000);
  return fake;
}

describe("update poll", () => {
  it("the tray page checks once at load and again after 21,600,000 ms", async () => {
    const fake = await open();
    await fake.waitForCall(CHECK, 1);
    // The poll started at load, a moment after START (the clock ran until it was paused).
    await fake.page.clock.runFor(SIX_HOURS - 3_600_000 - 60_000);
    assert.equal(fake.callsOf(CHECK).length, 1);
    await fake.page.clock.runFor(120_000);
    await fake.waitForCall(CHECK, 2);
    await fake.page.clock.runFor(SIX_HOURS);
    await fake.waitForCall(CHECK, 3);
    assert.deepEqual(fake.errors, []);
    await fake.page.context().close();
  });

  it("the widget page never checks", async () => {
    const fake = await open({ path: "/widget/compact" });
    await fake.page.getByRole("main", { name: "WidgetCompact", includeHidden: true }).waitFor({ state: "attached" });
    await fake.page.clock.runFor(2 * SIX_HOURS);
    assert.equal(fake.callsOf(CHECK).length, 0);
    await fake.page.context().close();
  });
});

describe("update banner", () => {
  it("a background check that finds nothing shows the checking line, then no banner", async () => {
    const fake = await open({ answers: { [CHECK]: hold() } });
    await fake.waitForCall(CHECK);
    await banner(fake.page).getByText("Checking for updates…").waitFor();
    assert.equal(await banner(fake.page).getAttribute("aria-live"), "polite");
    fake.release(CHECK, null);
    await banner(fake.page).waitFor({ state: "detached" });
    await fake.page.context().close();
  });

  it("a background failure is silent after the checking line and only warns in the console", async () => {
    const fake = await open({ answers: { [CHECK]: fail("error sending request for url (x)") } });
    await fake.waitForCall(CHECK);
    await banner(fake.page).waitFor({ state: "detached" });
    assert.ok(fake.console.some((m) => m.type === "warning" && m.text.includes("updater: check failed")));
    await fake.page.context().close();
  });

  for (const { name, answer, text } of [
    { name: "finds nothing", answer: null, text: "You're on the latest version." },
    { name: "fails", answer: fail("invalid update manifest"), text: "Update check failed — we'll try again later." },
  ]) {
    it(`a manual check that ${name} shows its outcome for 4 s`, async () => {
      const fake = await open();
      await fake.waitForCall(CHECK);
      await banner(fake.page).waitFor({ state: "detached" });
      fake.answer(CHECK, answer);
      await menuCheck(fake);
      await fake.waitForCall(CHECK, 2);
      await banner(fake.page).getByText(text).waitFor();
      await fake.page.clock.runFor(3900);
      assert.equal(await bannerText(fake.page), text);
      await fake.page.clock.runFor(100);
      await banner(fake.page).waitFor({ state: "detached" });
      await fake.page.context().close();
    });
  }

  it("a new phase does not inherit the old timer", async () => {
    const fake = await open({ answers: { [CHECK]: null } });
    await fake.waitForCall(CHECK);
    await banner(fake.page).waitFor({ state: "detached" });
    await menuCheck(fake);
    await banner(fake.page).getByText("You're on the latest version.").waitFor();
    await fake.page.clock.runFor(3000);
    fake.answer(CHECK, hold());
    await fake.emit("qm:check-updates");
    await banner(fake.page).getByText("Checking for updates…").waitFor();
    await fake.page.clock.runFor(2000);
    assert.equal(await bannerText(fake.page), "Checking for updates…");
    fake.release(CHECK, null);
    await banner(fake.page).getByText("You're on the latest version.").waitFor();
    await fake.page.clock.runFor(3900);
    assert.equal(await bannerText(fake.page), "You're on the latest version.");
    await fake.page.context().close();
  });

  for (const { locale, downloading, ready, title, body, later, restart } of [
    {
      locale: "en",
      downloading: "Downloading update 0.9.1…",
      ready: "Update 0.9.1 is ready",
      title: "Quillmarsh update ready",
      body: "Version 0.9.1 downloaded. Restart Quillmarsh to apply it.",
      later: "Later",
      restart: "Restart now",
    },
    {
      locale: "pt-BR",
      downloading: "Baixando atualização 0.9.1…",
      ready: "Atualização 0.9.1 pronta",
      title: "Atualização do Quillmarsh pronta",
      body: "Versão 0.9.1 baixada. Reinicie o Quillmarsh para aplicá-la.",
      later: "Depois",
      restart: "Reiniciar agora",
    },
  ]) {
    it(`a background update downloads, is ready and is announced (${locale})`, async () => {
      const fake = await open({
        localStorage: { NEXT_LOCALE: locale },
        answers: { [CHECK]: UPDATE, [INSTALL]: hold() },
      });
      await fake.waitForCall(INSTALL);
      assert.deepEqual(fake.callsOf(INSTALL)[0].args, { rid: 7 });
      await banner(fake.page).getByText(downloading).waitFor();
      fake.release(INSTALL, null);
      await banner(fake.page).getByText(ready).waitFor();
      await banner(fake.page).getByRole("button", { name: later }).waitFor();
      await banner(fake.page).getByRole("button", { name: restart }).waitFor();
      const notify = await fake.waitForCall("notify_update_ready");
      assert.deepEqual(notify.args, { title, body });
      // Ready stays: no timer takes it away.
      await fake.page.clock.runFor(60_000);
      assert.ok((await bannerText(fake.page)).startsWith(ready));
      await fake.page.context().close();
    });
  }

  it("a manual check that finds an update raises no notification; a failed notification only warns", async () => {
    const manual = await open({ answers: { [CHECK]: null } });
    await manual.waitForCall(CHECK);
    manual.answer(CHECK, UPDATE);
    await menuCheck(manual);
    await banner(manual.page).getByText("Update 0.9.1 is ready").waitFor();
    assert.equal(manual.callsOf("notify_update_ready").length, 0);
    await manual.page.context().close();

    const background = await open({ answers: { [CHECK]: UPDATE, notify_update_ready: fail("no notification daemon") } });
    await background.waitForCall("notify_update_ready");
    await banner(background.page).getByText("Update 0.9.1 is ready").waitFor();
    await background.page.clock.runFor(10);
    assert.ok(background.console.some((m) => m.type === "warning" && m.text.includes("updater: notify failed")));
    await background.page.context().close();
  });

  it("a failed download ends a manual check as a failure", async () => {
    const fake = await open({ answers: { [CHECK]: null } });
    await fake.waitForCall(CHECK);
    fake.answer(CHECK, UPDATE);
    fake.answer(INSTALL, fail("the update's signature does not verify"));
    await menuCheck(fake);
    await banner(fake.page).getByText("Update check failed — we'll try again later.").waitFor();
    await fake.page.context().close();
  });

  it("the menu's check changes nothing while an update downloads or is ready", async () => {
    const fake = await open({ answers: { [CHECK]: UPDATE, [INSTALL]: hold() } });
    await fake.waitForCall(INSTALL);
    await menuCheck(fake);
    await fake.page.clock.runFor(5000);
    assert.equal(fake.callsOf(CHECK).length, 1);
    assert.equal(await bannerText(fake.page), "Downloading update 0.9.1…");
    fake.release(INSTALL, null);
    await banner(fake.page).getByText("Update 0.9.1 is ready").waitFor();
    await fake.emit("qm:check-updates");
    await fake.page.clock.runFor(SIX_HOURS);
    assert.equal(fake.callsOf(CHECK).length, 1);
    assert.equal(fake.callsOf(INSTALL).length, 1);
    assert.ok((await bannerText(fake.page)).startsWith("Update 0.9.1 is ready"));
    await fake.page.context().close();
  });

  it("a manual check while a background one is checking joins it and reports as manual", async () => {
    const fake = await open({ answers: { [CHECK]: hold() } });
    await fake.waitForCall(CHECK);
    await menuCheck(fake);
    await fake.page.clock.runFor(1000);
    assert.equal(fake.callsOf(CHECK).length, 1);
    fake.release(CHECK, null);
    await banner(fake.page).getByText("You're on the latest version.").waitFor();
    await fake.page.context().close();
  });

  it("“Later” hides a ready update, which stays parked; the next manual check shows it again", async () => {
    const fake = await open({ answers: { [CHECK]: UPDATE } });
    await banner(fake.page).getByText("Update 0.9.1 is ready").waitFor();
    await fake.page.getByRole("button", { name: "Later" }).click();
    await banner(fake.page).waitFor({ state: "detached" });
    await fake.page.clock.runFor(SIX_HOURS);
    assert.equal(await bannerText(fake.page), null);
    await menuCheck(fake);
    await banner(fake.page).getByRole("button", { name: "Restart now" }).waitFor();
    assert.equal(fake.callsOf(CHECK).length, 1);
    assert.equal(fake.callsOf(INSTALL).length, 1);
    await fake.page.context().close();
  });

  it("“Restart now” pressed twice sends one request and is enabled again after a rejection", async () => {
    const fake = await open({ answers: { [CHECK]: UPDATE, [RESTART]: hold() } });
    const button = fake.page.getByRole("button", { name: "Restart now" });
    await button.waitFor();
    await button.click();
    await fake.waitForCall(RESTART);
    assert.equal(await button.isDisabled(), true);
    await button.click({ force: true });
    await fake.page.clock.runFor(100);
    assert.equal(fake.callsOf(RESTART).length, 1);
    fake.release(RESTART, fail("restart refused"));
    await fake.page.waitForFunction(() => !document.querySelector(".update-banner button.primary")?.disabled);
    assert.ok((await bannerText(fake.page)).startsWith("Update 0.9.1 is ready"));
    fake.answer(RESTART, null);
    await button.click();
    await fake.waitForCall(RESTART, 2);
    await fake.page.context().close();
  });

  it("the banner is the first element of the tray frame", async () => {
    const fake = await open({ answers: { [CHECK]: hold() } });
    await banner(fake.page).waitFor();
    const first = await fake.page.evaluate(() => document.querySelector("main.frame")?.firstElementChild?.className);
    assert.match(first, /update-banner/);
    await fake.page.context().close();
  });
});
