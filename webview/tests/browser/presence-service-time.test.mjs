// The team ages against the service's own time: a member's clock that runs fast changes
// nothing, a snapshot that cannot be renewed shows as not current instead of everyone going
// offline, and the member's own row tells when its heartbeats are not getting through.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { answers, bootstrap, iso, mate, NOW, ownRow, signedIn, snapshot, T0, teammate } from "./fixtures.mjs";
import { fail, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const HOURS_FAST = 3 * 3_600_000;
const served = (ms) => new Date(ms).toUTCString();
const UNREACHABLE = "error sending request: Could not connect to server";

/** The widget's team button: its count and its tooltip. */
async function widgetTeam(page) {
  const button = page.getByRole("button", { name: "Show online teammates" });
  return { count: (await button.textContent()).trim().split(/\s+/).at(-1), title: await button.getAttribute("title") };
}

function openWidget(boot, { clock = T0, extra = {} } = {}) {
  return s.open({ path: "/widget/compact", viewport: { width: 520, height: 42 }, clock: { time: clock }, answers: answers(boot, extra) });
}

describe("the team against the service's time, in the widget", () => {
  it("a clock three hours fast shows the teammates the service has seen as online", async () => {
    // Each load is answered 15 s of the service's time after the one before, as the polls go;
    // u3 beat last 80 s before the second.
    let loads = 0;
    const boot = () => {
      const at = T0 + 15_000 * loads++;
      return { ...snapshot({ mates: [mate("u2", { last_seen_at: iso(at - 10_000) }), mate("u3", { last_seen_at: iso(T0 - 65_000) })] }), served_at: served(at) };
    };
    const fake = await openWidget(null, { clock: T0 + HOURS_FAST, extra: { fetch_bootstrap: boot } });
    await until(async () => assert.deepEqual(await widgetTeam(fake.page), { count: "2/2", title: "2 of 2 active" }));
    // Still the rule of a current snapshot: a teammate unseen past 90 s of the service's time
    // goes offline, at the tick after the service's 25th second.
    await fake.page.clock.runFor(15_000);
    await fake.waitForReply("fetch_bootstrap", 2);
    assert.equal((await widgetTeam(fake.page)).count, "2/2");
    await fake.page.clock.runFor(15_000);
    await until(async () => assert.equal((await widgetTeam(fake.page)).count, "1/2"));
    await fake.page.context().close();
  });

  it("while the snapshot cannot be renewed the team stays as it was, marked not up to date, until a load comes", async () => {
    // The service's time stays at T0 in every snapshot: the teammates it has seen stay online.
    const boot = { ...snapshot({ mates: [mate("u2"), mate("u3")] }), served_at: served(T0) };
    const fake = await openWidget(boot);
    await until(async () => assert.deepEqual(await widgetTeam(fake.page), { count: "2/2", title: "2 of 2 active" }));
    fake.answer("fetch_bootstrap", fail(UNREACHABLE));
    await fake.page.clock.runFor(10 * 60_000);
    await until(async () => assert.deepEqual(await widgetTeam(fake.page), { count: "2/2", title: "2 of 2 active · not up to date" }));
    const own = fake.page.getByRole("img", { name: "Online · Reconnecting…" });
    assert.equal(await own.count(), 1, "the member's own beats are not getting through either");
    fake.answer("fetch_bootstrap", boot);
    await fake.page.clock.runFor(15_000);
    await fake.page.clock.runFor(30_000);
    await until(async () => assert.deepEqual(await widgetTeam(fake.page), { count: "2/2", title: "2 of 2 active" }));
    await fake.page.getByRole("img", { name: "Online" }).waitFor();
    await fake.page.context().close();
  });
});

describe("the team against the service's time, in the tray", () => {
  const team = (at, own = {}) => [
    ownRow({ last_seen_at: iso(at - 5_000), ...own }),
    teammate({ user_id: "b", display_name: "Bea Online", last_seen_at: iso(at - 10_000) }),
  ];

  it("a fast clock: online from the first snapshot on", async () => {
    const fake = await s.open({
      clock: { time: NOW + HOURS_FAST, paused: true },
      answers: signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: team(NOW), served_at: served(NOW) }) }),
    });
    await fake.page.getByText("1 online", { exact: true }).waitFor();
    assert.equal(await fake.page.getByRole("status").filter({ hasText: "Reconnecting…" }).count(), 0);
    await fake.page.context().close();
  });

  it("the member's own row says so when the service has not heard a beat for longer than 90 s", async () => {
    const fake = await s.open({
      clock: { time: NOW, paused: true },
      answers: signedIn({
        fetch_bootstrap: bootstrap({ team_snapshot: team(NOW, { last_seen_at: iso(NOW - 120_000) }), served_at: served(NOW) }),
      }),
    });
    await fake.page.getByRole("status").filter({ hasText: "Reconnecting…" }).waitFor();
    assert.equal(await fake.page.getByRole("switch").getAttribute("aria-checked"), "true", "the switch still reads online");
    await fake.page.context().close();
  });

  it("an outage: the count stays, marked not up to date", async () => {
    const fake = await s.open({
      clock: { time: NOW },
      answers: signedIn({ fetch_bootstrap: bootstrap({ team_snapshot: team(NOW), served_at: served(NOW) }) }),
    });
    await fake.page.getByText("1 online", { exact: true }).waitFor();
    fake.answer("fetch_bootstrap", fail(UNREACHABLE));
    await fake.page.clock.runFor(5 * 60_000);
    await fake.page.getByText("1 online · not up to date").waitFor();
    await fake.page.getByRole("status").filter({ hasText: "Reconnecting…" }).waitFor();
    await fake.page.context().close();
  });
});
