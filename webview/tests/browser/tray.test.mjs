import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { NOW, bootstrap, iso, ownRow, signedIn, teammate } from "./fixtures.mjs";
import { UA, decodePng, fail, hold, luminance, pixels, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const main = (fake) => fake.page.getByRole("main", { name: "Tray" });
// The page fades in slightly scaled; a test that compares the window with the frame lets the
// content arrive once the page stands at its full size.
const enteredFully = (page) =>
  page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.target?.id === "app").map((a) => a.finished)));
const frameHeight = (fake) => main(fake).evaluate((el) => el.getBoundingClientRect().height);
/** Waits until the last window size sent is the frame's height, rounded up. */
const windowFits = (fake) =>
  until(async () => assert.equal(fake.callsOf("plugin:window|set_size").at(-1)?.args.height, Math.ceil(await frameHeight(fake))));

describe("tray view states", () => {
  it("a start while signed out shows the loading row, then the sign-in panel; the poll calls nothing", async () => {
    const fake = await s.open({ answers: { is_signed_in: hold() }, clock: { time: NOW } });
    const page = fake.page;
    await page.getByText("Loading…").waitFor();
    assert.equal(await page.getByRole("button", { name: "Sign in" }).count(), 0);
    await enteredFully(page);
    fake.release("is_signed_in", false);
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    // The window takes the sign-in panel's height first; that is layout, not the poll.
    await windowFits(fake);
    const before = fake.commands().length;
    await page.clock.runFor(60_000);
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    assert.deepEqual(
      fake.commands().slice(before).map((c) => c.cmd),
      ["session_activity", "session_activity", "session_activity", "session_activity"],
    );
    assert.equal(fake.callsOf("fetch_bootstrap").length, 0);
    await page.context().close();
  });

  it("a failing sign-in check shows its text and is tried again by the poll", async () => {
    let n = 0;
    const fake = await s.open({
      answers: signedIn({ is_signed_in: () => (++n === 1 ? fail("keyring locked") : true) }),
      clock: { time: NOW },
    });
    const page = fake.page;
    await page.getByText("keyring locked").waitFor();
    await page.getByText("Loading…").waitFor();
    await page.clock.runFor(60_000);
    await page.getByText("Ana Souza").waitFor();
    assert.equal(n, 2);
    await page.context().close();
  });

  for (const [code, locale, heading, text, retry] of [
    ["credential_store_unavailable", "en", "No keyring found", /none is running/, "Try again"],
    ["credential_store_locked", "pt-BR", "Chaveiro bloqueado", /que está bloqueado/, "Tentar novamente"],
  ]) {
    it(`a sign-in check failing with ${code} explains it in ${locale} instead of a form, and the member can retry`, async () => {
      const fake = await s.open({
        answers: signedIn({
          is_signed_in: (args) => args.unlock === true || fail(`${code}: The name org.freedesktop.secrets was not provided`),
        }),
        localStorage: { NEXT_LOCALE: locale },
        clock: { time: NOW },
      });
      const page = fake.page;
      await page.getByRole("heading", { name: heading }).waitFor();
      await page.getByText(text).waitFor();
      assert.equal(await page.getByText(/Loading…|Carregando…|org\.freedesktop/).count(), 0);
      assert.equal(await page.getByRole("textbox").count(), 0);
      // The check repeats on its own, never as the member's retry.
      await page.clock.runFor(10_000);
      const quiet = fake.callsOf("is_signed_in").map((c) => c.args);
      assert.ok(quiet.length >= 3, JSON.stringify(quiet));
      assert.ok(quiet.every((a) => a.unlock === undefined), JSON.stringify(quiet));
      await page.getByRole("button", { name: retry }).click();
      await page.getByText("Ana Souza").waitFor();
      assert.deepEqual(fake.callsOf("is_signed_in").at(-1).args, { unlock: true });
      await page.context().close();
    });
  }

  it("mount order; nothing pushes the manual status before the service's reading was adopted", async () => {
    const fake = await s.open({
      answers: signedIn({ fetch_bootstrap: hold(), sync_online_silent: hold() }),
      clock: { time: NOW },
    });
    await fake.waitForCall("fetch_bootstrap");
    assert.deepEqual(
      fake
        .commands()
        .map((c) => c.cmd)
        .filter((cmd) => !cmd.startsWith("plugin:window|") && cmd !== "plugin:updater|check"),
      ["is_signed_in", "is_tray_detached", "is_online", "session_activity", "fetch_bootstrap"],
    );
    assert.deepEqual(
      fake.callsOf("plugin:event|listen").map((c) => c.args.event).sort(),
      ["qm:activity-refresh", "qm:check-updates", "qm:online-changed"],
    );
    fake.release("fetch_bootstrap", bootstrap({ team_snapshot: [ownRow({ manual_status: "meeting" })] }));
    await fake.waitForCall("sync_online_silent");
    assert.equal(fake.callsOf("set_manual_status").length, 0);
    fake.release("sync_online_silent", true);
    const push = await fake.waitForCall("set_manual_status");
    assert.deepEqual(push.args, { status: "meeting", awayReason: null });
    await fake.page.getByRole("button", { name: "In meeting", pressed: true }).waitFor();
    await fake.page.context().close();
  });

  for (const [text, view] of [
    ["refresh rejected: session_expired", "sign-in"],
    ["not signed in", "sign-in"],
    ["not paired", "sign-in"],
    ["Session_Expired", "error"],
    ["service unavailable (503)", "error"],
  ]) {
    it(`a load failing with "${text}" shows the ${view === "sign-in" ? "sign-in panel" : "text"}`, async () => {
      let n = 0;
      const fake = await s.open({
        answers: signedIn({ fetch_bootstrap: () => (++n === 1 ? bootstrap() : fail(text)) }),
        clock: { time: NOW },
      });
      const page = fake.page;
      await page.getByText("Ana Souza").waitFor();
      await page.clock.runFor(60_000);
      await fake.waitForCall("fetch_bootstrap", 2);
      if (view === "sign-in") {
        await page.getByRole("heading", { name: "Sign in" }).waitFor();
        assert.equal(await page.getByRole("alert").count(), 0);
      } else {
        await page.getByRole("alert").filter({ hasText: text }).waitFor();
        assert.equal(await page.getByText("Ana Souza").count(), 1, "the last snapshot stays");
      }
      await page.context().close();
    });
  }

  it("a first load failing keeps the loading panel with the error line", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: fail("timed out") }) });
    await fake.page.getByRole("alert").filter({ hasText: "timed out" }).waitFor();
    await fake.page.getByText("Loading…").waitFor();
    await fake.page.context().close();
  });
});

describe("sign-in panel", () => {
  for (const [name, ua, label] of [
    ["windows", UA.windows, "Windows agent"],
    ["macos", UA.macos, "macOS agent"],
    ["linux", UA.linux, "Desktop agent"],
  ]) {
    it(`signs in with the trimmed address, the password as typed and the ${name} device label`, async () => {
      let signed = false;
      const fake = await s.open({
        userAgent: ua,
        answers: signedIn({
          is_signed_in: () => signed,
          sign_in_with_password: () => {
            signed = true;
            return null;
          },
        }),
      });
      const page = fake.page;
      await page.getByLabel("Email").fill("  ana@example.com ");
      await page.getByLabel("Password").fill(" s3cret ");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByText("Ana Souza").waitFor();
      assert.deepEqual(fake.callsOf("sign_in_with_password")[0].args, {
        args: { email: "ana@example.com", password: " s3cret ", device_label: label },
      });
      await page.context().close();
    });
  }

  it("keeps the fields and shows the failure; every button is busy while one action runs", async () => {
    const fake = await s.open({ answers: { is_signed_in: false, sign_in_with_password: hold() } });
    const page = fake.page;
    const submit = page.getByRole("button", { name: "Sign in" });
    assert.equal(await submit.isDisabled(), true);
    await page.getByLabel("Email").fill("ana@example.com");
    await page.getByLabel("Password").fill("pw");
    await page.getByLabel("Password").press("Enter");
    await page.getByRole("button", { name: "Signing in…" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Opening browser…" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Forgot password?" }).isDisabled(), true);
    fake.release("sign_in_with_password", fail("Invalid email or password."));
    await page.getByRole("alert").filter({ hasText: "Invalid email or password." }).waitFor();
    assert.equal(await page.getByLabel("Email").inputValue(), "ana@example.com");
    assert.equal(await page.getByLabel("Password").inputValue(), "pw");
    await page.context().close();
  });

  for (const [locale, sentence] of [
    ["en", "Your keyring is locked. Unlock it, then try again."],
    ["pt-BR", "Seu chaveiro está bloqueado. Desbloqueie-o e tente novamente."],
  ]) {
    it(`a sign-in the locked keyring refused tells the member in ${locale} to unlock it, not the native code`, async () => {
      const fake = await s.open({
        answers: { is_signed_in: false, sign_in_with_password: fail("Could not store credentials: credential_store_locked") },
        localStorage: { NEXT_LOCALE: locale },
      });
      const page = fake.page;
      await page.getByLabel(/Email|E-mail/).fill("ana@example.com");
      await page.getByLabel(/Password|Senha/).fill("pw");
      await page.getByLabel(/Password|Senha/).press("Enter");
      await page.getByRole("alert").filter({ hasText: sentence }).waitFor();
      assert.equal(await page.getByText(/credential_store_locked/).count(), 0);
      await page.context().close();
    });
  }

  it("a malformed address never reaches the command", async () => {
    const fake = await s.open({ answers: { is_signed_in: false } });
    await fake.page.getByLabel("Email").fill("not-an-address");
    await fake.page.getByLabel("Password").fill("pw");
    await fake.page.getByRole("button", { name: "Sign in" }).click();
    assert.equal(await fake.page.getByLabel("Email").evaluate((el) => el.validity.valid), false);
    assert.equal(fake.callsOf("sign_in_with_password").length, 0);
    await fake.page.context().close();
  });

  it("signs in with the provider, sending no device label", async () => {
    const fake = await s.open({ answers: { is_signed_in: false, sign_in_with_provider: fail("sign-in timed out") } });
    await fake.page.getByRole("button", { name: "Continue with Google" }).click();
    await fake.page.getByRole("alert").filter({ hasText: "sign-in timed out" }).waitFor();
    assert.deepEqual(fake.callsOf("sign_in_with_provider")[0].args, { provider: "google" });
    await fake.page.context().close();
  });

  it("forgot password: too short an address asks for it first; otherwise the notice names the address", async () => {
    const fake = await s.open({ answers: { is_signed_in: false } });
    const page = fake.page;
    await page.getByLabel("Email").fill("  a@b ");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByText("Enter your email above first, then click 'Forgot password?'.").waitFor();
    assert.equal(fake.callsOf("request_password_reset").length, 0);
    await page.getByLabel("Email").fill(" a@b.c ");
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByText("If an account exists for a@b.c, a reset link is on its way.").waitFor();
    assert.deepEqual(fake.callsOf("request_password_reset")[0].args, { email: "a@b.c" });
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.context().close();
  });

  it("a long address in the reset notice wraps inside the panel", async () => {
    const fake = await s.open({ answers: { is_signed_in: false } });
    const page = fake.page;
    const address = "firstname.middlename.lastname.department@subdomain.example-company.com.br";
    await page.getByLabel("Email").fill(address);
    await page.getByRole("button", { name: "Forgot password?" }).click();
    const notice = page.getByText(`If an account exists for ${address}, a reset link is on its way.`);
    await notice.waitFor();
    const frame = await main(fake).boundingBox();
    const box = await notice.boundingBox();
    assert.ok(box.x + box.width <= frame.x + frame.width, `the notice ends at ${box.x + box.width}, the frame at ${frame.x + frame.width}`);
    assert.equal(await notice.evaluate((el) => el.scrollWidth <= el.clientWidth), true, "no text runs past the notice's box");
    await page.context().close();
  });
});

describe("main panel", () => {
  it("names the member, the team and the role; shows the activity shares", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: bootstrap({ role: "director" }) }) });
    const page = fake.page;
    await page.getByText("Core · director").waitFor();
    assert.equal(await page.getByText("AS", { exact: true }).count(), 1);
    const session = page.getByRole("region", { name: "This session" });
    await session.getByText("67%").waitFor();
    // Each time after its dot, no word before it: the dots carry the names for screen readers.
    const times = session.getByRole("img").locator("xpath=..");
    assert.deepEqual(await times.allInnerTexts(), ["2m", "1m"]);
    const names = await session.getByRole("img").evaluateAll((dots) => dots.map((d) => d.getAttribute("aria-label")));
    assert.deepEqual(names, ["Active", "Idle"]);
    const [green, grey] = await session.getByRole("img").evaluateAll((dots) => dots.map((d) => getComputedStyle(d).backgroundColor));
    assert.equal(green, "rgb(52, 211, 153)");
    assert.notEqual(grey, green);
    await page.getByRole("region", { name: "Today" }).getByText("100%").waitFor();
    await page.context().close();
  });

  it("falls back to You, a dash and member; shows other roles as they are", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: bootstrap({ user: null, team: null, role: null }) }) });
    await fake.page.getByText("You", { exact: true }).waitFor();
    assert.equal(await fake.page.getByText("— · member").count(), 1);
    await fake.page.context().close();
    const other = await s.open({ answers: signedIn({ fetch_bootstrap: bootstrap({ role: "<b>guest</b>" }) }) });
    await other.page.getByText("Core · <b>guest</b>").waitFor();
    await other.page.context().close();
  });

  it("orders the team by status, keeps equal ranks in order and ages rows at the tick", async () => {
    const rows = [
      ownRow(),
      teammate({ user_id: "a", display_name: "Olga Off", status: "offline", last_seen_at: null }),
      teammate({ user_id: "b", display_name: "Aldo Away", status: "away", away_reason: "Lunch" }),
      teammate({ user_id: "c", display_name: "Fran Focus", status: "focus", current: { title: "Deep work" } }),
      teammate({ user_id: "d", display_name: "Olivia Online", current: { title: "Review", selected_at: iso(NOW - 65 * 60_000) } }),
      teammate({ user_id: "e", display_name: "Mia Meeting", status: "meeting" }),
      teammate({ user_id: "f", display_name: "Otto Online", last_seen_at: iso(NOW - 80_000) }),
      teammate({ user_id: "g", display_name: "Ivy Idle", status: "away", idle_since: iso(NOW - 3 * 60_000) }),
      teammate({ user_id: "h", display_name: "Pat Paused", current: { title: "T", paused_at: iso(NOW) } }),
    ];
    const fake = await s.open({
      answers: signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: rows }) }),
      clock: { time: NOW, paused: true },
    });
    const page = fake.page;
    const list = page.getByRole("list", { name: "Your team" });
    await list.waitFor();
    const texts = async () => (await list.getByRole("listitem").allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    assert.deepEqual(await texts(), [
      "Olivia Review 1h 5m",
      "Otto Online —",
      "Pat T paused",
      "Mia In a meeting —",
      "Fran Deep work —",
      "Aldo Away · Lunch —",
      "Ivy Idle 3m —",
      "Olga Offline —",
    ]);
    await page.getByText("3 online").waitFor();
    // Otto was last seen 80 s before the start: past 90 s at the next tick he shows offline.
    await page.clock.runFor(15_000);
    await page.getByText("2 online").waitFor();
    assert.equal((await texts()).at(-1), "Otto Last seen 1m ago —");
    await page.context().close();
  });

  it("a teammate last seen exactly 90 s ago is still online; a millisecond more is offline", async () => {
    const rows = [
      ownRow(),
      teammate({ user_id: "a", display_name: "Edge Case", last_seen_at: iso(NOW - 90_000) }),
      teammate({ user_id: "b", display_name: "Past Edge", last_seen_at: iso(NOW - 90_001) }),
    ];
    const fake = await s.open({
      answers: signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: rows }) }),
      clock: { time: NOW, paused: true },
    });
    const items = fake.page.getByRole("list", { name: "Your team" }).getByRole("listitem");
    await items.first().waitFor();
    assert.deepEqual((await items.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim()), [
      "Edge Online —",
      "Past Last seen 1m ago —",
    ]);
    await fake.page.getByText("1 online").waitFor();
    await fake.page.context().close();
  });

  it("a team of one is a solo team with nobody online", async () => {
    const fake = await s.open({ answers: signedIn() });
    await fake.page.getByText("Solo team. Invite teammates from the web app.").waitFor();
    await fake.page.getByText("0 online").waitFor();
    await fake.page.context().close();
  });

  it("the online switch: switches, refreshes the counters and tells the other view; a failure reverts", async () => {
    let ok = true;
    const fake = await s.open({
      answers: signedIn({ set_online: () => (ok ? null : fail("network down")) }),
    });
    const page = fake.page;
    const sw = page.getByRole("switch", { name: "You are online. Click to go offline" });
    await sw.waitFor();
    await page.getByRole("region", { name: "This session" }).waitFor();
    const activityCalls = fake.callsOf("session_activity").length;
    await sw.click();
    await page.getByRole("switch", { name: "You are offline. Click to go online", checked: false }).waitFor();
    await fake.waitForCall("plugin:event|emit");
    assert.deepEqual(fake.callsOf("set_online")[0].args, { online: false });
    assert.ok(fake.callsOf("session_activity").length > activityCalls);
    assert.equal(fake.callsOf("plugin:event|emit").at(-1).args.event, "qm:activity-refresh");
    assert.equal(await page.getByRole("region", { name: "This session" }).count(), 0, "no activity while offline");
    ok = false;
    await page.getByRole("switch").click();
    await page.getByRole("alert").filter({ hasText: "network down" }).waitFor();
    await page.getByRole("switch", { checked: false }).waitFor();
    await page.context().close();
  });

  it("follows the online flag the native side announces", async () => {
    const fake = await s.open({ answers: signedIn({ is_online: hold(), fetch_bootstrap: bootstrap({ team_snapshot: [] }) }) });
    const sw = fake.page.getByRole("switch");
    await sw.waitFor();
    assert.equal(await sw.isDisabled(), true);
    await fake.emit("qm:online-changed", { online: false });
    await fake.page.getByRole("switch", { checked: false }).waitFor();
    assert.equal(await sw.isDisabled(), false);
    await fake.page.context().close();
  });

  it("pin: flips at once, and back with the error when the shell refuses", async () => {
    const fake = await s.open({ answers: signedIn({ is_tray_detached: true, set_tray_detached: fail("no window") }) });
    const page = fake.page;
    const pin = page.getByRole("button", { name: "Toggle pin" });
    await page.getByRole("button", { name: "Toggle pin", pressed: true }).waitFor();
    assert.equal(await pin.getAttribute("title"), "Unpin window");
    await pin.click();
    await page.getByRole("alert").filter({ hasText: "no window" }).waitFor();
    assert.deepEqual(fake.callsOf("set_tray_detached")[0].args, { detached: false });
    await page.getByRole("button", { name: "Toggle pin", pressed: true }).waitFor();
    await page.context().close();
  });

  // The product's mark, a ring with a quill for its tail, drawn at the header's size in the
  // screen's own pixels: the ring's hole shows the dark header, the ring itself is white.
  for (const [state, answers, height] of [
    ["signed out", { is_signed_in: false }, 20],
    ["signed in", signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: [] }) }), 18],
  ]) {
    for (const deviceScaleFactor of [1, 2]) {
      it(`the header shows the mark ${height} px high at scale ${deviceScaleFactor} (${state})`, async () => {
        const fake = await s.open({ answers, deviceScaleFactor });
        const logo = fake.page.getByRole("img", { name: "Quillmarsh" }).first();
        await logo.waitFor();
        await until(async () => assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth > 0)));
        await enteredFully(fake.page);
        const image = decodePng(await logo.screenshot({ animations: "disabled" }));
        assert.equal(image.height, height * deviceScaleFactor);
        const at = (u, v) => luminance(image.at(Math.floor((u / 64) * image.width), Math.floor((v / 64) * image.height)));
        assert.ok(at(22, 29) < 0.2, `the ring's hole is ${at(22, 29)}`);
        assert.ok(at(11.5, 29) > 0.8 && at(29, 11.5) > 0.8, `the ring is ${at(11.5, 29)}, ${at(29, 11.5)}`);
        assert.ok(at(60, 6) < 0.2, "nothing drawn in the corner away from the quill");
        await fake.page.context().close();
      });
    }
  }

  it("the header's controls are clicks, never window drags; the logo drags the window", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: [] }) }) });
    const page = fake.page;
    await page.getByRole("button", { name: "Toggle pin" }).click();
    await fake.waitForCall("set_tray_detached");
    assert.equal(fake.callsOf("plugin:window|start_dragging").length, 0);
    await page.getByRole("img", { name: "Quillmarsh" }).first().click();
    await fake.waitForCall("plugin:window|start_dragging");
    await page.context().close();
  });

  for (const [team, path] of [
    [{ id: "t", name: "Core", slug: "core" }, "/t/core/dashboard"],
    [{ id: "t", name: "Core", slug: "a b/../c?d" }, "/t/a%20b%2F..%2Fc%3Fd/dashboard"],
    [{ id: "t", name: "Core", slug: "" }, "/"],
    [null, "/"],
  ]) {
    it(`opens the dashboard at ${path}`, async () => {
      const fake = await s.open({ answers: signedIn({ fetch_bootstrap: bootstrap({ team }) }) });
      await fake.page.getByRole("button", { name: "Open dashboard" }).click();
      assert.deepEqual((await fake.waitForCall("open_dashboard")).args, { path });
      await fake.page.context().close();
    });
  }

  it("close hides the tray, the footer toggles the widget, sign-out returns to the form with the last error", async () => {
    const fake = await s.open({ answers: signedIn({ clear_task: fail("task service down") , fetch_bootstrap: bootstrap({ current: { provider: "manual", title: "Notes" } }) }) });
    const page = fake.page;
    await page.getByRole("button", { name: "Close" }).click();
    assert.deepEqual((await fake.waitForCall("hide_window")).args, { label: "tray" });
    await page.getByRole("button", { name: "Toggle floating widget" }).click();
    await fake.waitForCall("toggle_widget");
    await page.getByRole("button", { name: "Clear current task" }).click();
    await page.getByRole("alert").filter({ hasText: "task service down" }).waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.getByRole("alert").filter({ hasText: "task service down" }).waitFor();
    await page.context().close();
  });

  it("sign-out stays available while a task action runs", async () => {
    const fake = await s.open({
      answers: signedIn({ clear_task: hold(), fetch_bootstrap: bootstrap({ current: { provider: "manual", title: "Notes" } }) }),
    });
    const page = fake.page;
    await page.getByRole("button", { name: "Clear current task" }).click();
    await fake.waitForCall("clear_task");
    const signOut = page.getByRole("button", { name: "Sign out" });
    assert.equal(await signOut.isDisabled(), false);
    await signOut.click();
    await fake.waitForCall("sign_out");
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await page.context().close();
  });

  it("no divider stands between the team list and the footer", async () => {
    const fake = await s.open({ answers: signedIn() });
    const page = fake.page;
    await page.getByText("Solo team. Invite teammates from the web app.").waitFor();
    const between = await main(fake).evaluate((frame) => {
      const label = [...frame.querySelectorAll("*")].find((el) => el.textContent === "Your team");
      const footer = [...frame.querySelectorAll("button")].find((el) => el.textContent === "Standup");
      const after = (a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      return [...frame.querySelectorAll("hr, [role=separator]")].filter((hr) => after(label, hr) && after(hr, footer)).length;
    });
    assert.equal(between, 0);
    await page.context().close();
  });

  it("a snapshot that lists a teammate or a task twice still shows every row", async () => {
    const dupTask = { id: "t-1", provider: "manual", title: "Write notes" };
    const fake = await s.open({
      answers: signedIn({
        fetch_bootstrap: bootstrap({
          team_snapshot: [
            ownRow(),
            teammate({ user_id: "b" }),
            teammate({ user_id: "b", display_name: "Bia Twice" }),
            teammate({ user_id: "c", display_name: "Caio Costa" }),
          ],
          tasks: [dupTask, { ...dupTask, title: "Write notes again" }],
        }),
        list_suggested_tasks: [],
      }),
      clock: { time: NOW },
    });
    const page = fake.page;
    const rows = page.getByRole("list", { name: "Your team" }).getByRole("listitem");
    await page.getByText("3 online").waitFor();
    assert.deepEqual((await rows.allInnerTexts()).map((t) => t.split(/\s+/)[0]), ["Bruno", "Bia", "Caio"]);
    await page.getByRole("button", { name: "Pick a task" }).click();
    await page.getByRole("button", { name: "Write notes again" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Write notes", exact: true }).count(), 1);
    assert.deepEqual(fake.errors, []);
    await page.context().close();
  });

  it("the window follows the content's height, only when the rounded height changes", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: hold() }) });
    const page = fake.page;
    const frame = main(fake);
    const sizes = () => fake.callsOf("plugin:window|set_size").map((c) => c.args);
    await fake.waitForCall("fetch_bootstrap");
    await enteredFully(page);
    fake.release("fetch_bootstrap", bootstrap());
    await page.getByText("Ana Souza").waitFor();
    await windowFits(fake);
    assert.ok(sizes().every((sz) => sz.width === 324 && sz.logical === true));
    const panelHeight = sizes().at(-1).height;

    // Layouts whose height rounds up to the one sent, then one that does not. The page's size
    // observer runs before one this test adds later, so once the test's has seen a height the
    // page has acted on it too.
    const layOut = (height) =>
      frame.evaluate(
        (el, height) =>
          new Promise((ok) => {
            const footer = el.querySelector("footer");
            const seen = new ResizeObserver(() => {
              seen.disconnect();
              ok(el.getBoundingClientRect().height);
            });
            seen.observe(el);
            const margin = parseFloat(getComputedStyle(footer).marginBottom);
            footer.style.marginBottom = `${margin + height - el.getBoundingClientRect().height}px`;
          }),
        height,
      );
    const before = sizes().length;
    for (const height of [panelHeight - 0.75, panelHeight - 0.25]) {
      const laidOut = await layOut(height);
      assert.ok(Math.abs(laidOut - height) < 0.05 && Math.ceil(laidOut) === panelHeight, `laid out at ${laidOut}`);
    }
    await layOut(panelHeight + 1.5);
    await fake.waitForCall("plugin:window|set_size", before + 1);
    assert.deepEqual(sizes().slice(before), [{ width: 324, height: panelHeight + 2, logical: true }]);
    await frame.evaluate((el) => (el.querySelector("footer").style.marginBottom = ""));
    await until(() => assert.equal(sizes().at(-1).height, panelHeight));
    const settled = sizes().length;

    // The floating picker changes nothing: the next call is the away menu's growth.
    await page.getByRole("button", { name: "Pick a task" }).click();
    await page.getByRole("textbox", { name: "Search tasks" }).waitFor();
    await page.getByRole("button", { name: "Pick a task" }).click();
    await page.getByRole("button", { name: "Away" }).click();
    await page.getByText("Why are you away?").waitFor();
    await fake.waitForCall("plugin:window|set_size", settled + 1);
    assert.equal(sizes()[settled].height, Math.ceil(await frameHeight(fake)));
    assert.ok(sizes()[settled].height > panelHeight);
    await page.getByRole("button", { name: "Lunch" }).click();
    await until(() => assert.equal(sizes().at(-1).height, panelHeight));
    await page.context().close();
  });

  it("the window takes the frame's laid-out height while the page is still scaled", async () => {
    const fake = await s.open({ answers: signedIn({ fetch_bootstrap: hold() }) });
    const page = fake.page;
    await fake.waitForCall("fetch_bootstrap");
    // Held at a scale, as when the content arrives during the page's fade-in.
    await page.addStyleTag({ content: "#app { animation: none !important; transform: scale(0.5) !important; }" });
    fake.release("fetch_bootstrap", bootstrap());
    await page.getByText("Ana Souza").waitFor();
    const laidOut = await main(fake).evaluate((el) => el.getBoundingClientRect().height / 0.5);
    await until(() => assert.equal(fake.callsOf("plugin:window|set_size").at(-1)?.args.height, Math.ceil(laidOut)));
    await page.context().close();
  });
});

describe("the panel's frame", () => {
  const READY = { rid: 7, version: "0.9.1", currentVersion: "0.9.0", date: null, body: null };
  // The window is see-through; Chromium's white page stands for a light wallpaper behind it.
  const darkest = (image, y, from, to) => Math.max(...Array.from({ length: to - from }, (_, i) => luminance(image.at(from + i, y))));

  for (const [state, answers, shows] of [
    ["loading", { is_signed_in: hold() }, (page) => page.getByText("Loading…")],
    ["sign-in", { is_signed_in: false }, (page) => page.getByRole("heading", { name: "Sign in" })],
    ["main", signedIn(), (page) => page.getByText("Ana Souza")],
  ]) {
    it(`the update banner lies on the panel's dark ground (${state}), its buttons with the arrow`, async () => {
      const fake = await s.open({ answers: { ...answers, "plugin:updater|check": READY } });
      const page = fake.page;
      const banner = page.getByRole("status").filter({ hasText: "Update 0.9.1 is ready" });
      await banner.waitFor();
      await shows(page).waitFor();
      const box = await banner.boundingBox();
      const image = await pixels(page, { x: 0, y: Math.floor(box.y), width: 324, height: Math.ceil(box.height) });
      // A line inside the banner above its text, clear of the rounded corners.
      const light = darkest(image, 3, 14, 310);
      assert.ok(light < 0.3, `the banner's ground reaches luminance ${light.toFixed(2)}`);
      for (const name of ["Later", "Restart now"]) {
        assert.equal(await banner.getByRole("button", { name }).evaluate((b) => getComputedStyle(b).cursor), "default", name);
      }
      await page.context().close();
    });
  }

  it("the stand-up overlay keeps to the frame's rounded corners", async () => {
    const fake = await s.open({ answers: signedIn() });
    const page = fake.page;
    await page.getByRole("button", { name: "Standup" }).click();
    const dialog = page.getByRole("dialog", { name: "Standup" });
    await dialog.getByLabel("What did you do yesterday?").waitFor();
    const frame = await main(fake).boundingBox();
    const image = await pixels(page, { x: 0, y: 0, width: 324, height: Math.ceil(frame.y + frame.height) });
    const right = Math.floor(frame.x + frame.width) - 2;
    const bottom = Math.ceil(frame.y + frame.height) - 2;
    for (const [x, y] of [[1, 1], [right, 1], [1, bottom], [right, bottom]]) {
      assert.ok(luminance(image.at(x, y)) > 0.9, `corner pixel ${x},${y} is ${image.at(x, y)}`);
    }
    assert.ok(luminance(image.at(160, 20)) < 0.2, "the overlay's header is dark");
    await page.context().close();
  });
});
