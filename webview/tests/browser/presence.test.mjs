import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { ACTIVITY, NOW, bootstrap, jiraTask, ownRow, signedIn } from "./fixtures.mjs";
import { fail, hold, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

/** A tray whose snapshots come from the list in turn (the last one repeats); the poll reloads. */
async function openWith(snapshots, over = {}) {
  let n = 0;
  const fake = await s.open({
    answers: signedIn({ fetch_bootstrap: () => snapshots[Math.min(n++, snapshots.length - 1)], ...over }),
    clock: { time: NOW },
  });
  await fake.page.getByText("Ana Souza").waitFor();
  return fake;
}

const reload = async (fake, count) => {
  await fake.page.clock.runFor(60_000);
  await fake.waitForCall("fetch_bootstrap", count);
};

const pushes = (fake) => fake.callsOf("set_manual_status").map((c) => c.args);

describe("own presence", () => {
  const focusRow = bootstrap({ team_snapshot: [ownRow({ manual_status: "focus" })] });

  for (const [name, row, pressed] of [
    ["without the key manual_status keeps the view's status", ownRow({ manual_status: undefined, away_reason: undefined }), "Focus mode"],
    ["with manual_status null clears it", ownRow({ manual_status: null }), null],
    ["with an unknown manual status clears it", ownRow({ manual_status: "busy" }), null],
  ]) {
    it(name, async () => {
      const fake = await openWith([focusRow, bootstrap({ team_snapshot: [row] })]);
      await fake.page.getByRole("button", { name: "Focus mode", pressed: true }).waitFor();
      assert.deepEqual(pushes(fake).at(-1), { status: "focus", awayReason: null });
      await reload(fake, 2);
      await fake.waitForCall("sync_online_silent", 2);
      if (pressed) {
        await fake.page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
        await fake.page.getByRole("button", { name: pressed, pressed: true }).waitFor();
        assert.equal(pushes(fake).length, 1);
      } else {
        await fake.page.getByRole("button", { name: "Focus mode", pressed: false }).waitFor();
        await until(() => assert.equal(pushes(fake).length, 2));
        assert.deepEqual(pushes(fake).at(-1), { status: null, awayReason: null });
      }
      await fake.page.context().close();
    });
  }

  it("adopts away with its reason; a reason without away is dropped", async () => {
    const fake = await openWith([
      bootstrap({ team_snapshot: [ownRow({ status: "away", manual_status: "away", away_reason: "Dentist" })] }),
      bootstrap({ team_snapshot: [ownRow({ manual_status: "meeting", away_reason: "Dentist" })] }),
    ]);
    await fake.page.getByRole("button", { name: "Dentist", pressed: true }).waitFor();
    assert.deepEqual(pushes(fake).at(-1), { status: "away", awayReason: "Dentist" });
    await reload(fake, 2);
    await fake.page.getByRole("button", { name: "In meeting", pressed: true }).waitFor();
    await until(() => assert.equal(pushes(fake).at(-1)?.status, "meeting"));
    assert.deepEqual(pushes(fake).at(-1), { status: "meeting", awayReason: null });
    await fake.page.context().close();
  });

  it("a reading the native side refuses is not adopted at all", async () => {
    // The member switched online by hand moments ago; the service still says offline.
    const fake = await openWith([bootstrap({ team_snapshot: [ownRow({ status: "offline", manual_status: "focus" })] })], {
      sync_online_silent: () => true,
    });
    await fake.waitForCall("sync_online_silent");
    assert.deepEqual(fake.callsOf("sync_online_silent")[0].args, { online: false });
    await fake.page.getByRole("switch", { name: "You are online. Click to go offline" }).waitFor();
    assert.equal(await fake.page.getByRole("button", { name: "Focus mode", pressed: true }).count(), 0);
    assert.equal(pushes(fake).length, 0);
    await fake.page.context().close();
  });

  it("the member's own row never goes stale, and never shows in the team", async () => {
    const fake = await openWith([bootstrap({ team_snapshot: [ownRow({ last_seen_at: new Date(NOW - 3_600_000).toISOString() })] })]);
    assert.deepEqual(fake.callsOf("sync_online_silent")[0].args, { online: true });
    await fake.page.getByText("Solo team. Invite teammates from the web app.").waitFor();
    await fake.page.context().close();
  });
});

describe("quick actions and away reasons", () => {
  it("focus and meeting toggle; away opens the chooser and a chip sends its text with a forced beat", async () => {
    const fake = await openWith([bootstrap({ team_snapshot: [] })]);
    const page = fake.page;
    await page.getByRole("button", { name: "Focus mode" }).click();
    await until(() => assert.equal(pushes(fake).length, 1));
    await page.getByRole("button", { name: "Focus mode" }).click();
    await until(() => assert.equal(pushes(fake).length, 2));
    assert.deepEqual(pushes(fake), [
      { status: "focus", awayReason: null },
      { status: null, awayReason: null },
    ]);
    await page.getByRole("button", { name: "Away" }).click();
    const chooser = page.getByRole("group", { name: "Why are you away?" });
    assert.deepEqual(await chooser.getByRole("button").allInnerTexts(), [
      "Lunch",
      "Break",
      "In a meeting",
      "On a call",
      "Running an errand",
      "Out sick",
      "Set",
    ]);
    await chooser.getByRole("button", { name: "On a call" }).click();
    const beat = await fake.waitForCall("force_presence_beat");
    await fake.settle();
    // Each change goes out once: away with no reason yet, then the reason; the beat follows it.
    assert.deepEqual(pushes(fake).slice(2), [
      { status: "away", awayReason: null },
      { status: "away", awayReason: "On a call" },
    ]);
    assert.ok(fake.calls.indexOf(beat) > fake.calls.indexOf(fake.callsOf("set_manual_status").at(-1)));
    await page.getByRole("button", { name: "On a call", pressed: true }).waitFor();
    assert.equal(await chooser.count(), 0, "choosing closes the chooser");
    await page.getByRole("button", { name: "On a call" }).click();
    await until(() => assert.equal(pushes(fake).at(-1).status, null));
    assert.deepEqual(pushes(fake).at(-1), { status: null, awayReason: null });
    await page.context().close();
  });

  it("a typed reason is cut to 80 code units; without the stored reason no beat is forced", async () => {
    let ok = true;
    const fake = await openWith([bootstrap({ team_snapshot: [] })], {
      set_manual_status: (args) => (ok || args.awayReason === null ? null : fail("store failed")),
    });
    const page = fake.page;
    await page.getByRole("button", { name: "Away" }).click();
    const input = page.getByRole("textbox", { name: "Why are you away?" });
    const set = page.getByRole("button", { name: "Set" });
    await input.fill("   ");
    assert.equal(await set.isDisabled(), true);
    const long = "é".repeat(50) + "x".repeat(50);
    await input.evaluate((el, v) => {
      el.value = v;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, long);
    await input.press("Enter");
    await fake.waitForCall("force_presence_beat");
    const sent = fake.callsOf("set_manual_status").find((c) => c.args.awayReason?.startsWith("é"));
    assert.equal(sent.args.awayReason, long.slice(0, 80));
    assert.equal(await input.count(), 0);

    ok = false;
    await page.getByRole("button", { name: long.slice(0, 80) }).click();
    await page.getByRole("button", { name: "Away" }).click();
    await page.getByRole("button", { name: "Lunch" }).click();
    await until(() => assert.ok(fake.callsOf("set_manual_status").some((c) => c.args.awayReason === "Lunch")));
    await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    assert.equal(fake.callsOf("force_presence_beat").length, 1);
    await page.getByRole("button", { name: "Lunch", pressed: true }).waitFor();
    await page.context().close();
  });
});

describe("activity", () => {
  it("re-baselines the counters from the snapshot, then reads them back and tells the other view", async () => {
    const fake = await openWith([
      bootstrap({ activity_today: { active_seconds: 300, idle_seconds: 60 }, current: jiraTask({ active_seconds: 120, idle_seconds: 30 }) }),
      bootstrap({ activity_today: { active_seconds: 400, idle_seconds: 0 }, current: { provider: "manual", title: "Notes" } }),
      bootstrap({ activity_today: null, current: null }),
    ]);
    await fake.waitForCall("plugin:event|emit");
    assert.equal(fake.callsOf("plugin:event|emit")[0].args.event, "qm:activity-refresh");
    await reload(fake, 2);
    await fake.waitForCall("sync_activity", 2);
    await reload(fake, 3);
    await fake.waitForCall("sync_activity", 3);
    assert.deepEqual(
      fake.callsOf("sync_activity").map((c) => c.args),
      [
        { todayActive: 300, todayIdle: 60, taskActive: 120, taskIdle: 30 },
        { todayActive: 400, todayIdle: 0, taskActive: 0, taskIdle: 0 },
        { todayActive: 0, todayIdle: 0, taskActive: null, taskIdle: null },
      ],
    );
    await fake.page.context().close();
  });

  it("a failed sync tells nobody; the task's own row shows while a task is timed", async () => {
    let syncs = 0;
    const fake = await s.open({
      clock: { time: NOW },
      answers: signedIn({
        sync_activity: () => (++syncs === 1 ? fail("bad counters") : null),
        fetch_bootstrap: bootstrap({ current: jiraTask() }),
        session_activity: { ...ACTIVITY, task_present: true, task_active_seconds: 5_400, task_idle_seconds: 30 },
      }),
    });
    await fake.page.getByText("Active 1h 30m").waitFor();
    await fake.waitForReply("sync_activity");
    // The next load's sync succeeds and must tell the other view: the only word said.
    await fake.page.clock.runFor(60_000);
    const second = await fake.waitForCall("sync_activity", 2);
    const told = await fake.waitForCall("plugin:event|emit");
    assert.equal(told.args.event, "qm:activity-refresh");
    assert.ok(fake.calls.indexOf(told) > fake.calls.indexOf(second), "nothing told before the second sync");
    await fake.waitForReply("plugin:event|emit");
    assert.equal(fake.callsOf("plugin:event|emit").length, 1);
    await fake.page.context().close();
  });

  it("another view's refresh event reads the counters again", async () => {
    const fake = await s.open({ answers: signedIn({ session_activity: hold() }) });
    await fake.waitForCall("session_activity");
    const n = fake.callsOf("session_activity").length;
    await fake.emit("qm:activity-refresh");
    await fake.waitForCall("session_activity", n + 1);
    await fake.page.context().close();
  });
});
