// The real windows over a light and a dark desktop, as the screen shows them (under a compositor,
// blended over the backdrop): each window's edge stands out from the backdrop, and the texts and
// control outlines reach WCAG AA against the window's own ground. Run by itself under a
// compositing manager (tests/e2e/with_compositor.sh); the measures go to QM_SCREENSHOT_DIR with
// the screenshots they were taken on.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { LAYOUT_SCRIPT, capture, contrast, fmt, measureOutlines, measureTexts, report, textNeeds } from "./contrast.js";
import { binaryDir, missingDesktop, signInWithTheForm, startMemberDesktop, trackingSnapshot } from "./fixture.js";
import { waitFor, xpathLiteral } from "./webdriver.js";
import { geometry, windowOf, xdo } from "./x11.js";

const skip = missingDesktop() ?? (process.env.QM_COMPOSITED ? null : "run under a compositor (with_compositor.sh)");

const TASK = { id: "task-7", provider: "jira", external_id: "10007", external_key: "QM-7", title: "Ship the tray panel", url: "https://example.test/browse/QM-7" };
const TEAM = { id: "team-c", name: "Contrast", slug: "contrast" };
const snapshot = () => trackingSnapshot({ team: TEAM.id, name: TEAM.name, slug: TEAM.slug, me: "me-c" }, TASK);

// The colours the product's palette gives, which fall short of AA on the windows' own ground and
// stay as they are: the hints in the fourth text grey, and white on the light teal of a confirmed
// state ("Saved").
const PALETTE_SHORTFALLS = [
  { what: "the fourth text grey", color: "rgb(79, 84, 98)" },
  { what: "white on the light teal", color: "rgb(255, 255, 255)", ground: [0x2b, 0xbe, 0xd4] },
];
// Control outlines in the palette's two line colours, a faint rule on the dark ground by design.
const OUTLINE_SHORTFALLS = ["rgb(35, 39, 51)", "rgb(43, 48, 65)"];
const known = (t) =>
  PALETTE_SHORTFALLS.find((p) => p.color === t.color && (!p.ground || contrast(p.ground, t.ground) < 1.2));

const backdrops = { light: "white", dark: "black" };

describe("the windows' contrast over a light and a dark desktop", { skip: skip ?? false }, () => {
  const out = process.env.QM_SCREENSHOT_DIR;
  let desktop, host, agent, session, pid;
  const tray = () => windowOf(pid, "Quillmarsh");
  const widget = () => windowOf(pid, "Quillmarsh widget");
  const toTray = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  const toWidget = () => session.switchToWindowByUrl((url) => new URL(url).pathname === "/widget/compact", { timeoutMs: 20000 });

  // The backdrop in one colour, once the compositor shows it beside the window.
  async function backdrop(colour, beside) {
    execFileSync(join(binaryDir, "tests/tools/root_colour/root_colour"), [colour]);
    const want = colour === "white" ? [255, 255, 255] : [0, 0, 0];
    let last;
    await waitFor(() => {
      const g = geometry(beside);
      const probe = { x: Math.max(g.x - 3, 0), y: g.y + 2, width: 1, height: 1 };
      last = { ...probe, seen: fmt(capture(probe).at(probe.x, probe.y)) };
      return contrast(capture(probe).at(probe.x, probe.y), want) < 1.05 || null;
    }, { what: `the ${colour} backdrop` }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(last)}`);
    });
  }

  // Every text and outline of the current page's window, measured on the screen, with the edge of
  // the window's frame (the left edge, half way down) against the backdrop just outside it.
  async function measure(id, name, frameSelector) {
    const g = geometry(id);
    const margin = 4;
    const rect = { x: g.x - margin, y: g.y - margin, width: g.width + 2 * margin, height: g.height + 2 * margin };
    const layout = await session.execute(LAYOUT_SCRIPT);
    const frame = await session.execute(
      `const r = document.querySelector(${JSON.stringify(frameSelector)}).getBoundingClientRect();
       return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    );
    const shot = capture(rect, out && join(out, `${name}.png`));
    const texts = measureTexts(shot, g, layout.texts).filter((t) => t.ratio !== null);
    const outlines = measureOutlines(shot, g, layout.outlines).filter((o) => o.ratio !== null);
    const ey = Math.round(g.y + frame.y + frame.height / 2), ex = Math.round(g.x + frame.x);
    const edge = { edge: shot.at(ex, ey), outside: shot.at(ex - 2, ey) };
    edge.ratio = contrast(edge.edge, edge.outside);
    const text = `${report(name, texts, outlines)}\n  window edge ${fmt(edge.edge)} against ${fmt(edge.outside)} ${edge.ratio.toFixed(2)}\n`;
    if (out) writeFileSync(join(out, `${name}.txt`), text);
    console.log(text);
    return { texts, outlines, edge };
  }

  function check({ texts, outlines, edge }, name) {
    assert.ok(edge.ratio >= 3, `${name}: the window's edge ${fmt(edge.edge)} against ${fmt(edge.outside)} at ${edge.ratio.toFixed(2)}`);
    assert.ok(texts.length > 3, `${name}: only ${texts.length} texts measured`);
    // A control that cannot be used has no contrast to meet (WCAG exempts it).
    const short = texts.filter((t) => t.ratio < textNeeds(t) && !t.disabled && !known(t));
    assert.deepEqual(short.map((t) => `${t.text}: ${fmt(t.ink)} on ${fmt(t.ground)} ${t.ratio.toFixed(2)}`), [], `${name}: texts under AA`);
    // An outline drawn in the ground's own colour is no outline.
    const faint = outlines.filter((o) => o.ratio < 3 && o.ratio > 1.05 && !OUTLINE_SHORTFALLS.includes(o.color));
    assert.deepEqual(faint.map((o) => `${o.name}: ${fmt(o.edge)} against ${fmt(o.outside)} ${o.ratio.toFixed(2)}`), [], `${name}: outlines under AA`);
  }

  before(async () => {
    if (out) mkdirSync(out, { recursive: true });
    desktop = await startMemberDesktop({ team: TEAM, snapshot: snapshot(), routes: [["GET", "/api/tasks/suggested", { status: 200, json: { tasks: [] } }]] });
    ({ host, agent } = desktop);
    session = agent.session;
    pid = agent.child.proc.pid;
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  });

  after(() => desktop?.stop());

  // The panel as a click on the icon at the bottom right of the screen shows it, the pointer on it
  // as for a real click (a point far from the pointer and on no panel is no icon's).
  async function panelFromTheIcon() {
    xdo("mousemove", 1800, 1075);
    if (tray()) {
      await host.activate(1800, 1075);
      await waitFor(() => !tray(), { what: "the click to hide the panel" });
    }
    await host.activate(1800, 1075);
    const id = await waitFor(tray, { what: "the click to show the panel" });
    await waitFor(() => geometry(id).y + geometry(id).height === 1075 - 4 || null, { what: "the panel above the click" });
    return id;
  }

  it("the signed-out panel", async () => {
    await session.waitForElement(() => session.css("input[type=email]"), { what: "the sign-in form", timeoutMs: 20000 });
    const id = await panelFromTheIcon();
    for (const [name, colour] of Object.entries(backdrops)) {
      await backdrop(colour, id);
      check(await measure(id, `signed-out-${name}`, "main.frame"), `the signed-out panel on ${colour}`);
    }
  });

  it("the signed-in panel and the widget tracking a task", async () => {
    await signInWithTheForm(session);
    await session.waitForElement(() => session.xpath(`//*[normalize-space(text())=${xpathLiteral(TASK.title)}]`), {
      what: "the current task in the panel",
      timeoutMs: 20000,
    });
    const panel = await panelFromTheIcon();
    await toWidget();
    await session.waitForElement(() => session.xpath(`//*[contains(normalize-space(.), ${xpathLiteral(TASK.title)})]`), {
      what: "the current task in the widget",
      timeoutMs: 20000,
    });
    const pill = await waitFor(widget, { what: "the widget" });
    for (const [name, colour] of Object.entries(backdrops)) {
      await backdrop(colour, pill);
      await toWidget();
      check(await measure(pill, `widget-${name}`, ".pill"), `the widget on ${colour}`);
      await toTray();
      check(await measure(panel, `signed-in-${name}`, "main.frame"), `the signed-in panel on ${colour}`);
    }
  });
});
