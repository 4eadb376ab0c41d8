// The team lists of both views as the team grows: a presence change on the team channel redraws
// the row it is about and no other, and a reload or a tick that changes nothing redraws nothing.
// Work is counted, not timed: every parse of a row's timestamps goes through Date.parse.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { RealtimeHub } from "../../../tests/tools/realtime/realtime_service.mjs";
import { suite, until } from "./harness.mjs";
import { answers, bootstrap, iso, mate, NOW, ownRow, realtimeBootstrap, signedIn, snapshot, T0, task, teammate } from "./fixtures.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

// Counts Date.parse calls and records which list rows the page's DOM changes touch.
function instrument() {
  const parse = Date.parse;
  window.__parses = 0;
  Date.parse = function (text) {
    window.__parses += 1;
    return parse.call(this, text);
  };
  window.__watch = (selector) => {
    const list = document.querySelector(selector);
    window.__rows = [...list.querySelectorAll(":scope > li")];
    window.__touched = new Set();
    window.__observer?.disconnect();
    window.__observer = new MutationObserver((records) => {
      for (const r of records) {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const row = node?.closest(`${selector} > li`);
        // A row moved within the list is no redraw of it; anything inside a row is.
        if (row) window.__touched.add(row.dataset.qmId ?? row.textContent);
      }
    });
    window.__observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
    window.__parses = 0;
  };
  window.__report = (selector) => {
    const now = [...document.querySelectorAll(`${selector} > li`)];
    return {
      parses: window.__parses,
      touched: [...window.__touched],
      // Rows of the earlier list that are no longer the very same element in the list.
      replaced: window.__rows.filter((li) => !now.includes(li)).length,
    };
  };
}

/** The page's socket goes to the hub, and its work is counted. */
const instrumented = (hub) => async (page) => {
  await hub.route(page);
  await page.addInitScript(instrument);
};

/** Tags each row of the list with its teammate's name, so a report can name what it touched. */
const tagRows = (page, selector) =>
  page.evaluate((sel) => {
    for (const li of document.querySelectorAll(`${sel} > li`)) li.dataset.qmId = li.querySelector(".name")?.textContent ?? "";
    window.__watch(sel);
  }, selector);

// Each load reports fresh heartbeats, as the service does for teammates who are online.
const WIDGET = {
  name: "the widget's team panel",
  list: 'section[aria-label="Show online teammates"] ul',
  topic: "realtime:team:t1",
  page: { path: "/widget/compact", viewport: { width: 520, height: 300 }, clock: { time: T0 } },
  loadEvery: 15_000,
  start: T0,
  row: (i, extra) => mate(`mate${i}`, { display_name: `Mate${i} Example`, ...extra }),
  answers: (boot) => answers(boot(), { fetch_bootstrap: boot }),
  snapshot: (mates) => snapshot({ mates }),
  show: (page) => page.getByRole("button", { name: "Show online teammates" }).click(),
};

const TRAY = {
  name: "the tray's team list",
  list: 'ul[aria-label="Your team"]',
  topic: "realtime:team:team-1",
  page: { clock: { time: NOW } },
  loadEvery: 60_000,
  start: NOW,
  row: (i, extra) => teammate({ user_id: `mate${i}`, display_name: `Mate${i} Lima`, ...extra }),
  answers: (boot) => signedIn({ get_realtime_bootstrap: realtimeBootstrap(), fetch_bootstrap: boot }),
  snapshot: (mates) => bootstrap({ team_snapshot: [ownRow(), ...mates] }),
  show: async () => {},
  // The box draws the rows in view and ten on either side.
  drawn: 16,
};

/** A view with n teammates (extra(i): fields of the i-th), its list shown and its channel joined. */
async function openView(view, n, extra) {
  const hub = new RealtimeHub();
  let loads = 0;
  const boot = () => {
    const at = view.start + view.loadEvery * loads++;
    return view.snapshot(Array.from({ length: n }, (_, i) => view.row(i, { last_seen_at: iso(at - 5_000), ...extra?.(i) })));
  };
  const fake = await s.open({ ...view.page, beforeLoad: instrumented(hub), answers: view.answers(boot) });
  await hub.waitForFrame("presence");
  await view.show(fake.page);
  await until(async () => assert.equal(await fake.page.locator(`${view.list} > li`).count(), Math.min(n, view.drawn ?? n)));
  return { fake, hub, page: fake.page };
}

describe("team lists as the team grows", () => {
  for (const view of [WIDGET, TRAY]) {
    it(`${view.name}: a presence change redraws its teammate's row only, with the same work for 10 and 100 teammates`, async () => {
      const work = [];
      for (const n of [10, 100]) {
        // Everyone is away; mate3 comes back and moves to the top.
        const { hub, page } = await openView(view, n, () => ({ status: "away" }));
        await tagRows(page, view.list);
        hub.broadcast(view.topic, "presence_changed", { user_id: "mate3", status: "online" });
        await page.locator(`${view.list} > li`).first().filter({ hasText: "Mate3" }).filter({ hasText: "Online" }).waitFor();
        const report = await page.evaluate((sel) => window.__report(sel), view.list);
        assert.deepEqual(report.touched, ["Mate3"], `${n} teammates`);
        assert.equal(report.replaced, 0, `${n} teammates: every row is still the same element`);
        work.push(report.parses);
        await page.context().close();
      }
      assert.equal(work[1], work[0], `timestamps parsed for one change: ${work[0]} with 10 teammates, ${work[1]} with 100`);
    });
  }

  it("the widget's team panel: a reload that changes nothing shown and a tick within the minute redraw nothing; a tick redraws the one label whose minute turns", async () => {
    // mate1 picked its task 5 min 45 s before the start: its label turns to 6m at the 30 s tick; the
    // others stay at 10m.
    const picked = (i) => ({ current: task({ external_key: null, title: `Task ${i}`, selected_at: iso(T0 - (i === 1 ? 345_000 : 605_000)) }) });
    const { fake, page } = await openView(WIDGET, 100, picked);
    await tagRows(page, WIDGET.list);
    await page.clock.runFor(15_000);
    await fake.waitForReply("fetch_bootstrap", 2);
    let report = await page.evaluate((sel) => window.__report(sel), WIDGET.list);
    assert.deepEqual(report.touched, []);
    await page.clock.runFor(15_000);
    await page.locator(`${WIDGET.list} > li`).nth(1).getByText("6m").waitFor();
    await fake.waitForReply("fetch_bootstrap", 3);
    report = await page.evaluate((sel) => window.__report(sel), WIDGET.list);
    assert.deepEqual(report.touched, ["Mate1"]);
    assert.equal(report.replaced, 0);
    await page.context().close();
  });

  it("the tray's team box with 2,000 teammates draws the rows in view, keeps the whole list's height, and scrolls to the last", async () => {
    const mates = Array.from({ length: 2000 }, (_, i) => TRAY.row(i, { last_seen_at: iso(NOW - 5_000) }));
    const { page } = await s.open({ ...TRAY.page, answers: signedIn({ fetch_bootstrap: TRAY.snapshot(mates) }) });
    const box = page.getByRole("list", { name: "Your team" });
    // A large snapshot on a busy machine.
    await box.locator(":scope > li").first().waitFor({ timeout: 30_000 });
    const scroller = box.locator("xpath=..");
    assert.equal(await scroller.evaluate((el) => el.scrollHeight), 2000 * 32);
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await box.getByText("Mate1999").waitFor();
    const rows = await box.locator(":scope > li").allTextContents();
    assert.ok(rows.length <= 16, `${rows.length} rows drawn`);
    assert.equal(await scroller.evaluate((el) => el.scrollHeight), 2000 * 32);
    // The last rows in snapshot order, the last one at the bottom of the box.
    assert.match(rows.at(-1).trim(), /^Mate1999\b/);
    const last = await box.locator(":scope > li").last().boundingBox();
    const frame = await scroller.boundingBox();
    assert.ok(Math.abs(last.y + last.height - (frame.y + frame.height)) <= 1);
    await page.context().close();
  });
});
