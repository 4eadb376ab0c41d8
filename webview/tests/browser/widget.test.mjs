import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { RealtimeHub } from "../../../tests/tools/realtime/realtime_service.mjs";
import { UA, fail, hold, suite, until } from "./harness.mjs";
import { T0, answers, iso, mate, snapshot, task } from "./fixtures.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());


const sizes = (fake) => fake.callsOf("plugin:window|set_size").map((c) => c.args);
const lastSize = (fake) => sizes(fake).at(-1);
// Moves the mouse and the pointer that cursor_position reports with it, on the screen (the page's
// coordinates plus the window's place on the screen).
const pointerMover = (page, pointer) => async (x, y) => {
  const origin = await page.evaluate(() => ({ x: window.screenX, y: window.screenY }));
  pointer.x = x + origin.x;
  pointer.y = y + origin.y;
  await page.mouse.move(x, y);
};

// A press on a handle reads the window's frame before it follows the pointer: waits until the
// page has handled the answers to the latest reads.
const frameRead = async (fake) => {
  for (const cmd of ["plugin:window|scale_factor", "plugin:window|outer_size", "plugin:window|outer_position"]) {
    await fake.waitForReply(cmd, fake.callsOf(cmd).length);
  }
};

/** A widget 400 px wide at (100, 20) whose pointer the test moves (pointerMover). */
async function openResizable() {
  const pointer = { x: 0, y: 0 };
  const fake = await openWidget({
    answers: answers(snapshot(), {
      "plugin:window|outer_size": { width: 400, height: 42 },
      "plugin:window|outer_position": { x: 100, y: 20 },
      "plugin:window|cursor_position": () => ({ ...pointer }),
    }),
  });
  return { fake, page: fake.page, moveTo: pointerMover(fake.page, pointer), pointer };
}

async function openWidget(options) {
  // The window grows to the height the page sets, as a real one does, so that what opens in the
  // pill is on screen; the width stays the test's (the handles' cases move the pointer by it).
  let page;
  const given = options?.answers ?? {};
  const window = {
    "plugin:window|set_size": ({ height, logical }) => {
      const now = page?.viewportSize();
      if (logical && now) void page.setViewportSize({ width: now.width, height }).catch(() => {});
    },
  };
  const fake = await s.open({
    path: "/widget/compact",
    viewport: { width: 520, height: 42 },
    clock: { time: T0 },
    ...options,
    answers: { ...window, ...given },
  });
  page = fake.page;
  await fake.page.getByRole("main", { name: "WidgetCompact" }).waitFor({ state: "attached" });
  return fake;
}

const five = () =>
  snapshot({
    mates: [
      mate("u1", { status: "away", away_reason: "Lunch", display_name: "Ann Lee" }),
      mate("u2", { status: "offline" }),
      mate("u3", { status: "meeting", display_name: "", email: "cy@example.test" }),
      mate("u4", { status: "offline" }),
      mate("u5", { status: "online", display_name: "Bo", current: task({ title: "Review", external_key: "QM-7", url: "https://t.example/QM-7" }) }),
    ],
  });

describe("compact widget", () => {
  it("before the first snapshot: '?', offline dot, 'No task', 'solo', the switch disabled, 42 px high", async () => {
    const fake = await openWidget({ answers: answers(null, { fetch_bootstrap: hold(), is_online: hold() }) });
    const { page } = fake;
    const avatar = page.getByRole("img", { name: "Offline" });
    assert.equal((await avatar.textContent()).trim(), "?");
    await page.getByText("No task").waitFor();
    const teamButton = page.getByRole("button", { name: "Show online teammates" });
    assert.equal((await teamButton.textContent()).trim(), "solo");
    assert.equal(await teamButton.isDisabled(), true);
    await until(() => assert.deepEqual(lastSize(fake), { width: 520, height: 42, logical: true }));
    await page.getByRole("button", { name: "Pick a task" }).click();
    assert.equal(await page.getByRole("switch").isDisabled(), true);
    assert.deepEqual(fake.errors, []);
    await page.context().close();
  });

  it("Linux: the height follows the open panel in logical pixels, the width from the outer size", async () => {
    const fake = await openWidget({
      answers: answers(snapshot({ current: task() }), {
        "plugin:window|scale_factor": 2,
        "plugin:window|outer_size": { width: 1041, height: 84 },
      }),
    });
    const { page } = fake;
    await page.getByRole("button", { name: "Change task" }).click();
    await page.getByText("Currently working on").waitFor();
    // Until the window has grown, the focused search field lies below it: the bar stays in view
    // rather than the page scrolling to the field.
    await page.getByRole("textbox", { name: "Search tasks" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search tasks");
    assert.equal(
      await page.evaluate(() => Math.round(document.querySelector("button.task").getBoundingClientRect().top)),
      12,
    );
    const content = await page.evaluate(() => document.querySelector(".pill").scrollHeight);
    assert.ok(content > 42);
    await until(() => assert.deepEqual(lastSize(fake), { width: 521, height: content, logical: true }));
    await page.getByRole("button", { name: "Change task" }).click();
    await until(() => assert.deepEqual(lastSize(fake), { width: 521, height: 42, logical: true }));
    await page.context().close();
  });

  it("Windows at 150 %: collapsing sets 780 × 63 physical pixels, and nothing when it has that size", async () => {
    // The window takes every size it is set to, as a real one does.
    let inner = { width: 780, height: 300 };
    const fake = await openWidget({
      userAgent: UA.windows,
      answers: answers(snapshot(), {
        "plugin:window|scale_factor": 1.5,
        "plugin:window|inner_size": () => inner,
        "plugin:window|set_size": ({ width, height }) => void (inner = { width, height }),
      }),
    });
    await until(() => assert.deepEqual(lastSize(fake), { width: 780, height: 63, logical: false }));
    const sent = sizes(fake).length;
    const reads = fake.callsOf("plugin:window|inner_size").length;
    await fake.page.evaluate(() => window.dispatchEvent(new Event("resize")));
    await fake.page.setViewportSize({ width: 521, height: 42 });
    await fake.page.getByRole("button", { name: "Pick a task" }).click();
    await fake.page.getByRole("button", { name: "Pick a task" }).click();
    await until(() => assert.ok(fake.callsOf("plugin:window|inner_size").length > reads + 1));
    await until(() => assert.deepEqual(lastSize(fake), { width: 780, height: 63, logical: false }));
    const all = sizes(fake);
    const after = all.slice(sent);
    assert.ok(
      after.every((a, i) => a.logical === false && JSON.stringify(a) !== JSON.stringify(all[sent + i - 1])),
      JSON.stringify(all),
    );
    await fake.page.context().close();
  });

  it("five teammates, two offline: four dots, 3/5, the tooltip, and the panel by status", async () => {
    const fake = await openWidget({ answers: answers(five()) });
    const { page } = fake;
    const teamButton = page.getByRole("button", { name: "Show online teammates" });
    await until(async () => assert.equal((await teamButton.textContent()).trim(), "3/5"));
    assert.equal(await teamButton.getAttribute("title"), "3 of 5 active");
    const dots = await teamButton.locator("[data-status]").evaluateAll((els) => els.map((e) => e.dataset.status));
    assert.deepEqual(dots, ["away", "offline", "meeting", "offline"]);
    await teamButton.click();
    const panel = page.getByRole("region", { name: "Show online teammates" });
    const rows = await panel.getByRole("listitem").allInnerTexts();
    assert.equal(rows.length, 3);
    assert.match(rows[0], /^Bo\s+Online\s+QM-7\s+Review\s+25m$/);
    assert.match(rows[1], /^cy@example\.test\s+In a meeting\s+No task$/);
    assert.match(rows[2], /^Ann\s+Away · Lunch\s+No task$/);
    await panel.getByRole("button", { name: "QM-7" }).click();
    await fake.waitForCall("open_url");
    assert.deepEqual(fake.callsOf("open_url")[0].args, { url: "https://t.example/QM-7" });
    await page.context().close();
  });

  it("without teammates the team button is disabled, and an open panel closes when the last one leaves", async () => {
    let boot = snapshot({ mates: [mate("u1")] });
    const fake = await openWidget({ answers: answers(null, { fetch_bootstrap: () => boot }) });
    const { page } = fake;
    const teamButton = page.getByRole("button", { name: "Show online teammates" });
    await until(async () => assert.equal((await teamButton.textContent()).trim(), "1/1"));
    await teamButton.click();
    const panel = page.getByRole("region", { name: "Show online teammates" });
    await panel.waitFor();
    boot = snapshot();
    await page.clock.runFor(15_000);
    await panel.waitFor({ state: "detached" });
    assert.equal((await teamButton.textContent()).trim(), "solo");
    assert.equal(await teamButton.isDisabled(), true);
    // A teammate coming back does not open the panel again.
    boot = snapshot({ mates: [mate("u1")] });
    await page.clock.runFor(15_000);
    await until(async () => assert.equal((await teamButton.textContent()).trim(), "1/1"));
    assert.equal(await panel.count(), 0);
    await page.context().close();
  });

  it("the left handle: 50 px right gives 350 wide at x 150; 200 px stops at 320 and x 180", async () => {
    const { fake, page, moveTo, pointer } = await openResizable();
    const handle = page.locator(".handle.west");
    const box = await handle.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await moveTo(x, y);
    await page.mouse.down();
    await fake.waitForCall("plugin:window|outer_position");
    await frameRead(fake);
    await moveTo(x + 50, y);
    // The size and the place are two calls, answered in either order.
    await until(() => {
      assert.deepEqual(lastSize(fake), { width: 350, height: 42, logical: true });
      assert.deepEqual(fake.callsOf("plugin:window|set_position").at(-1)?.args, { x: 150, y: 20, logical: true });
    });
    await moveTo(x + 200, y);
    await until(() => {
      assert.deepEqual(lastSize(fake), { width: 320, height: 42, logical: true });
      assert.deepEqual(fake.callsOf("plugin:window|set_position").at(-1)?.args, { x: 180, y: 20, logical: true });
    });
    // A move replayed at a stale place while the window changes under the pointer is not
    // followed: the size comes from where the pointer really is.
    pointer.x -= 150;
    await page.mouse.move(x + 200, y + 1);
    await until(() => assert.deepEqual(lastSize(fake), { width: 350, height: 42, logical: true }));
    await page.mouse.up();
    const after = sizes(fake).length;
    await moveTo(x + 10, y);
    await moveTo(x, y);
    // A new press must read the window again; a move the released handle still followed would
    // have set a size before that.
    await page.mouse.down();
    await fake.waitForCall("plugin:window|outer_position", 2);
    assert.equal(sizes(fake).length, after);
    await page.mouse.up();
    assert.equal(fake.callsOf("plugin:window|start_dragging").length, 0);
    await page.context().close();
  });

  it("the right handle never moves the window", async () => {
    const pointer = { x: 0, y: 0 };
    const fake = await openWidget({
      answers: answers(snapshot(), {
        "plugin:window|outer_size": { width: 400, height: 42 },
        "plugin:window|cursor_position": () => ({ ...pointer }),
      }),
    });
    const { page } = fake;
    const moveTo = pointerMover(page, pointer);
    const box = await page.locator(".handle.east").boundingBox();
    await moveTo(box.x + 6, box.y + 20);
    await page.mouse.down();
    await fake.waitForCall("plugin:window|outer_position");
    await frameRead(fake);
    await moveTo(box.x - 194, box.y + 20);
    await until(() => assert.deepEqual(lastSize(fake), { width: 320, height: 42, logical: true }));
    await page.mouse.up();
    assert.equal(fake.callsOf("plugin:window|set_position").length, 0);
    await page.context().close();
  });

  it("after a move of the window, a press the page gets only as a mouse press still resizes", async () => {
    const { fake, page, moveTo } = await openResizable();
    // The press that starts the window manager's move, whose release only the window manager sees.
    await page.locator(".pill").dispatchEvent("pointerdown", { button: 0, buttons: 1, pointerId: 1, pointerType: "mouse", isPrimary: true });
    await page.locator(".pill").dispatchEvent("mousedown", { button: 0, buttons: 1 });
    await fake.waitForCall("plugin:window|start_dragging");
    // The next press on the west handle, as a page that still takes the button for held reports it.
    const box = await page.locator(".handle.west").boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await moveTo(x, y);
    const origin = await page.evaluate(() => ({ x: window.screenX, y: window.screenY }));
    await page.locator(".handle.west").dispatchEvent("mousedown", { button: 0, buttons: 1, screenX: x + origin.x, screenY: y + origin.y });
    await fake.waitForCall("plugin:window|outer_position");
    await frameRead(fake);
    await moveTo(x + 50, y);
    // The size and the place are two calls, answered in either order.
    await until(() => {
      assert.deepEqual(lastSize(fake), { width: 350, height: 42, logical: true });
      assert.deepEqual(fake.callsOf("plugin:window|set_position").at(-1)?.args, { x: 150, y: 20, logical: true });
    });
    assert.equal(fake.callsOf("plugin:window|start_dragging").length, 1, "the press on the handle moved the window");
    // Its release ends it, though no pointer release comes.
    await page.locator(".handle.west").dispatchEvent("mouseup", { button: 0, buttons: 0 });
    const after = sizes(fake).length;
    await moveTo(x + 80, y);
    await fake.settle();
    assert.equal(sizes(fake).length, after);
    await page.context().close();
  });

  it("the task's menu opens into the task panel, whole", async () => {
    const fake = await openWidget({ answers: answers(snapshot({ current: task() })), viewport: { width: 520, height: 400 } });
    const { page } = fake;
    await page.getByRole("button", { name: "Change task" }).click();
    await page.getByRole("button", { name: "More task actions" }).click();
    const item = await page.getByRole("menuitem", { name: "Pause for later" }).boundingBox();
    assert.ok(item.x >= 0 && item.x + item.width <= 520, JSON.stringify(item));
    await page.context().close();
  });

  it("a paused task: 'paused' in the bar, the prompt under it, Resume and Discard", async () => {
    const fake = await openWidget({ answers: answers(snapshot({ current: task({ paused_at: iso(T0 - 60_000) }) })) });
    const { page } = fake;
    await page.getByText("paused", { exact: true }).waitFor();
    const prompt = page.getByRole("group", { name: "Paused while you were away" });
    await prompt.waitFor();
    const content = await page.evaluate(() => document.querySelector(".pill").scrollHeight);
    await until(() => assert.equal(lastSize(fake).height, content));
    await prompt.getByRole("button", { name: "Resume" }).click();
    await fake.waitForCall("unpause_task");
    await prompt.getByRole("button", { name: "Discard" }).click();
    await fake.waitForCall("clear_task");
    assert.deepEqual(fake.callsOf("clear_task")[0].args, {});
    await page.context().close();
  });

  it("back from away: the prompt names the task and Keep sends keep true", async () => {
    const fake = await openWidget({ answers: answers(snapshot({ current: task({ away_since: iso(T0 - 600_000) }) })) });
    const prompt = fake.page.getByRole("group", { name: "Away while on QM-12 — keep that time?" });
    await prompt.getByRole("button", { name: "Keep" }).click();
    await fake.waitForCall("resume_task");
    assert.deepEqual(fake.callsOf("resume_task")[0].args, { keep: true });
    await fake.page.context().close();
  });

  it("close hides the widget through the agent and starts no window drag; the bar itself drags", async () => {
    const fake = await openWidget({ answers: answers(snapshot()) });
    const { page } = fake;
    await page.getByRole("button", { name: "Hide widget" }).click();
    await fake.waitForCall("hide_window");
    assert.deepEqual(fake.callsOf("hide_window")[0].args, { label: "widget-compact" });
    assert.equal(fake.callsOf("plugin:window|start_dragging").length, 0);
    assert.equal(fake.callsOf("plugin:window|hide").length, 0);
    await page.locator(".sep").first().click();
    await fake.waitForCall("plugin:window|start_dragging");
    await page.context().close();
  });

  it("expiry: the window hides itself, the channel leaves, and a later 'not paired' shows nothing", async () => {
    const hub = new RealtimeHub();
    let reply = snapshot({ mates: [mate("u1")] });
    const fake = await openWidget({
      beforeLoad: (page) => hub.route(page),
      answers: answers(null, { fetch_bootstrap: () => reply }),
    });
    const { page } = fake;
    await hub.waitForFrame("phx_join");
    reply = fail("refresh: session_expired");
    await page.clock.runFor(15_000);
    await fake.waitForCall("plugin:window|hide");
    await hub.waitForFrame("phx_leave");
    assert.equal(fake.callsOf("hide_window").length, 0);
    await page.getByText("No task").waitFor();
    assert.equal((await page.getByRole("button", { name: "Show online teammates" }).textContent()).trim(), "solo");
    reply = fail("not paired");
    const loads = fake.callsOf("fetch_bootstrap").length;
    const tokens = fake.callsOf("get_realtime_bootstrap").length;
    await page.clock.runFor(15_000);
    await fake.waitForReply("fetch_bootstrap", loads + 1);
    assert.equal(fake.callsOf("plugin:window|show").length, 0);
    // A channel would be opened with a token first.
    assert.equal(fake.callsOf("get_realtime_bootstrap").length, tokens);
    assert.equal(hub.framesOf("phx_join").length, 1);
    await page.getByText("No task").waitFor();
    await page.context().close();
  });

  it("the pill shows the open hand, the closed hand while pressed; the handles their resize arrows", async () => {
    const fake = await openWidget({ answers: answers(snapshot({ mates: [mate("u1")] })) });
    const { page } = fake;
    const avatar = page.getByRole("img", { name: "Online" });
    await avatar.waitFor();
    const box = await avatar.boundingBox();
    const cursorAt = (x, y) => page.evaluate(([x, y]) => getComputedStyle(document.elementFromPoint(x, y)).cursor, [x, y]);
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    assert.equal(await cursorAt(x, y), "grab");
    await page.mouse.down();
    await fake.waitForCall("plugin:window|start_dragging");
    assert.equal(await cursorAt(x, y), "grabbing");
    await page.mouse.up();
    assert.equal(await cursorAt(x, y), "grab");
    const west = await page.locator(".handle.west").boundingBox();
    assert.equal(await cursorAt(west.x + 6, west.y + 21), "ew-resize");
    // Buttons keep the arrow, in the bar and in its panels.
    await page.getByRole("button", { name: "Show online teammates" }).click();
    const cursors = await page.getByRole("button").evaluateAll((els) => els.map((el) => getComputedStyle(el).cursor));
    assert.ok(cursors.length > 2);
    assert.deepEqual([...new Set(cursors)], ["default"]);
    await page.context().close();
  });

  it("a snapshot that lists a teammate twice shows both rows", async () => {
    const fake = await openWidget({
      answers: answers(snapshot({ mates: [mate("u1"), mate("u1", { display_name: "Twin Example" }), mate("u2")] })),
    });
    const { page } = fake;
    const teamButton = page.getByRole("button", { name: "Show online teammates" });
    await until(async () => assert.equal((await teamButton.textContent()).trim(), "3/3"));
    await teamButton.click();
    const rows = page.getByRole("region", { name: "Show online teammates" }).getByRole("listitem");
    assert.deepEqual((await rows.allInnerTexts()).map((t) => t.split(/\s+/)[0]), ["u1", "Twin", "u2"]);
    assert.deepEqual(fake.errors, []);
    await page.context().close();
  });

  // Where the focused control's ring is drawn (its border box grown by the outline's offset and
  // width, rounded as the box is), the points of that band that fall outside the pill's rounded
  // clip or under something painted above the control.
  const RING_FAULTS = () => {
    const f = document.activeElement;
    const pill = document.querySelector(".pill");
    const cs = getComputedStyle(f);
    const box = f.getBoundingClientRect();
    const p = pill.getBoundingClientRect();
    const offset = Math.max(parseFloat(cs.outlineOffset) || 0, 0);
    const band = offset + (parseFloat(cs.outlineWidth) || 3);
    const radiusOf = (css, w, h) => (css.endsWith("%") ? (parseFloat(css) / 100) * Math.min(w, h) : parseFloat(css) || 0);
    const boxRadius = Math.min(radiusOf(cs.borderTopLeftRadius, box.width, box.height), box.width / 2, box.height / 2);
    const pillRadius = Math.min(radiusOf(getComputedStyle(pill).borderTopLeftRadius, p.width, p.height), p.height / 2);
    // Inside a rounded rectangle: the point's distance past the nearest corner's centre.
    const inside = (x, y, r, rad) => {
      const cx = Math.min(Math.max(x, r.left + rad), r.right - rad), cy = Math.min(Math.max(y, r.top + rad), r.bottom - rad);
      return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom && Math.hypot(x - cx, y - cy) <= rad;
    };
    // The layer an element paints in within the pill: positioned ones by z-index, the rest below.
    const layer = (e) => {
      for (let n = e; n && n !== pill; n = n.parentElement) {
        const s = getComputedStyle(n);
        if (s.position !== "static") return s.zIndex === "auto" ? 0 : Number(s.zIndex);
      }
      return -1;
    };
    const paints = (e) => e.tagName === "I" || e instanceof SVGElement || getComputedStyle(e).backgroundColor !== "rgba(0, 0, 0, 0)";
    const above = (e) => {
      const le = layer(e), lf = layer(f);
      if (le < 0) return false;
      return lf < 0 || le > lf || (le === lf && f.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
    };
    const faults = [];
    for (let d = 0.5; d < band; d += 1) {
      const rad = boxRadius + d;
      const r = { left: box.left - d, top: box.top - d, right: box.right + d, bottom: box.bottom + d };
      for (let x = r.left; x <= r.right; x += 1)
        for (let y = r.top; y <= r.bottom; y += 1) {
          // Only the band's outer path at this distance.
          const edge = Math.min(x - r.left, r.right - x, y - r.top, r.bottom - y);
          if (edge > 1 || !inside(x, y, r, rad)) continue;
          if (!inside(x, y, p, pillRadius)) {
            faults.push(`(${x.toFixed(1)}, ${y.toFixed(1)}) outside the pill`);
            continue;
          }
          const over = document.elementsFromPoint(x, y).find((e) => !e.contains(f) && !f.contains(e));
          if (over && paints(over) && above(over)) faults.push(`(${x.toFixed(1)}, ${y.toFixed(1)}) under ${over.tagName}.${[...over.classList].join(".")}`);
        }
    }
    return { name: f.getAttribute("aria-label") ?? f.textContent.trim(), faults: [...new Set(faults)].slice(0, 6) };
  };

  it("each control's focus ring lies whole inside the pill, under nothing, at the widest and the narrowest", async () => {
    for (const width of [520, 320]) {
      const fake = await openWidget({ viewport: { width, height: 42 }, answers: answers({ ...five(), current: task() }) });
      const { page } = fake;
      await page.getByRole("button", { name: "Show online teammates" }).waitFor();
      const seen = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        seen.push(await page.evaluate(RING_FAULTS));
      }
      assert.deepEqual(
        seen.map((s) => s.name),
        ["Change task", "Clear current task", "Show online teammates", "Hide widget"],
      );
      assert.deepEqual(seen.filter((s) => s.faults.length), [], `at ${width} px`);
      await page.context().close();
    }
  });

  it("narrow: at 350 px the elapsed time goes and two dots stay; at 400 px all of them show", async () => {
    const fake = await openWidget({ viewport: { width: 350, height: 42 }, answers: answers({ ...five(), current: task() }) });
    const { page } = fake;
    const teamButton = page.getByRole("button", { name: "Show online teammates" });
    await until(async () => assert.equal((await teamButton.textContent()).trim(), "3/5"));
    const visibleDots = () => teamButton.locator("[data-status]").evaluateAll((els) => els.filter((e) => e.checkVisibility()).length);
    assert.equal(await visibleDots(), 2);
    assert.equal(await page.getByText("25m").isVisible(), false);
    const gap = () => page.evaluate(() => getComputedStyle(document.querySelector(".bar")).columnGap);
    assert.equal(await gap(), "6px");
    await page.setViewportSize({ width: 400, height: 42 });
    assert.equal(await visibleDots(), 4);
    assert.equal(await page.getByText("25m").isVisible(), true);
    assert.equal(await gap(), "8px");
    await page.setViewportSize({ width: 520, height: 42 });
    assert.equal(await gap(), "12px");
    await page.context().close();
  });
});
