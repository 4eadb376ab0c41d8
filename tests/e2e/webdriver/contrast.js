// Contrast as a member sees it: the pixels of the screen where a real window is (with a
// compositor, the window blended over whatever is behind it), measured where the page says its
// texts and control outlines are. WCAG's relative luminance and contrast ratio.
import { execFileSync } from "node:child_process";

const channel = (c) => {
  const s = c / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
};
export const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
export function contrast(a, b) {
  const [la, lb] = [luminance(a), luminance(b)];
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The screen's pixels in a rectangle: { x, y, width, height, at(px, py) -> [r, g, b] } in screen
// coordinates. `save` also writes them as a PNG, for people to look at.
export function capture(rect, save) {
  // Inside the screen: the server crops what lies beyond it.
  const root = execFileSync("xwininfo", ["-root"], { encoding: "utf8", timeout: 10000 });
  const [sw, sh] = ["Width", "Height"].map((f) => Number(root.match(new RegExp(`${f}:\\s+(\\d+)`))[1]));
  const x = Math.max(rect.x, 0), y = Math.max(rect.y, 0);
  const width = Math.min(rect.x + rect.width, sw) - x, height = Math.min(rect.y + rect.height, sh) - y;
  const crop = ["-window", "root", "-crop", `${width}x${height}+${x}+${y}`, "+repage"];
  const data = execFileSync("import", [...crop, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20, timeout: 20000 });
  if (save) execFileSync("convert", ["-size", `${width}x${height}`, "-depth", "8", "rgb:-", save], { input: data, timeout: 20000 });
  const at = (px, py) => {
    const i = ((py - y) * width + (px - x)) * 3;
    return [data[i], data[i + 1], data[i + 2]];
  };
  return { x, y, width, height, at };
}

// What the page shows, in CSS pixels of the window: every visible line of text with the element
// that holds it, and every control drawn with an outline (a border of its own).
export const LAYOUT_SCRIPT = `
  const seen = [];
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.visibility === "hidden" || s.display === "none" || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  const name = (el) => (el.getAttribute("aria-label") || el.textContent || el.tagName).trim().replace(/\\s+/g, " ").slice(0, 40);
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode()); ) {
    if (!node.textContent.trim() || !visible(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width < 3 || r.height < 6) continue;
      const s = getComputedStyle(node.parentElement);
      texts.push({ text: node.textContent.trim().slice(0, 40), x: r.x, y: r.y, width: r.width, height: r.height,
                   color: s.color, size: parseFloat(s.fontSize), weight: Number(s.fontWeight) || 400,
                   disabled: Boolean(node.parentElement.closest(":disabled, [aria-disabled=true]")) });
    }
  }
  const outlines = [];
  for (const el of document.querySelectorAll("button, input, select, textarea, [role=switch], [role=button]")) {
    if (!visible(el)) continue;
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const width = parseFloat(s.borderTopWidth);
    if (r.width < 8 || r.height < 8 || !(width > 0) || s.borderTopStyle === "none" || /rgba\\(.*, 0\\)$/.test(s.borderTopColor)) continue;
    if (el.matches(":disabled, [aria-disabled=true]")) continue;
    outlines.push({ name: name(el), x: r.x, y: r.y, width: r.width, height: r.height, border: width, color: s.borderTopColor });
  }
  return { texts, outlines, scale: window.devicePixelRatio };
`;

// The most common colour of the pixels in a box: the ground a text or outline is drawn on.
function ground(shot, x0, y0, x1, y1) {
  const counts = new Map();
  let best = null;
  for (let py = y0; py < y1; py++)
    for (let px = x0; px < x1; px++) {
      const c = shot.at(px, py);
      const key = c.join(",");
      const n = (counts.get(key) ?? 0) + 1;
      counts.set(key, n);
      if (!best || n > best.n) best = { n, c };
    }
  return best?.c ?? null;
}

// Each line of text: its ground (the commonest pixel in its box) and its ink (the pixel in the
// box that differs most from the ground), with the ratio between them. The ink of a glyph's stem is
// its colour, where the edges are blended with the ground.
export function measureTexts(shot, origin, texts) {
  return texts.map((t) => {
    const x0 = Math.max(shot.x, Math.ceil(origin.x + t.x)), y0 = Math.max(shot.y, Math.ceil(origin.y + t.y));
    const x1 = Math.min(shot.x + shot.width, Math.floor(origin.x + t.x + t.width));
    const y1 = Math.min(shot.y + shot.height, Math.floor(origin.y + t.y + t.height));
    const bg = x1 > x0 && y1 > y0 ? ground(shot, x0, y0, x1, y1) : null;
    if (!bg) return { ...t, ratio: null };
    let ink = bg, best = 1;
    for (let py = y0; py < y1; py++)
      for (let px = x0; px < x1; px++) {
        const c = shot.at(px, py);
        const r = contrast(c, bg);
        if (r > best) [best, ink] = [r, c];
      }
    return { ...t, ground: bg, ink, ratio: best };
  });
}

// Each outlined control: its border's pixels along the middle of its top and left edges against
// what lies just outside them.
export function measureOutlines(shot, origin, outlines) {
  const inside = (px, py) => px >= shot.x && py >= shot.y && px < shot.x + shot.width && py < shot.y + shot.height;
  return outlines.map((o) => {
    const left = Math.round(origin.x + o.x), top = Math.round(origin.y + o.y);
    const cx = Math.round(origin.x + o.x + o.width / 2), cy = Math.round(origin.y + o.y + o.height / 2);
    const pairs = [
      [[cx, top], [cx, top - 2]],
      [[left, cy], [left - 2, cy]],
    ].filter(([a, b]) => inside(...a) && inside(...b));
    if (!pairs.length) return { ...o, ratio: null };
    const ratios = pairs.map(([a, b]) => ({ edge: shot.at(...a), outside: shot.at(...b), ratio: contrast(shot.at(...a), shot.at(...b)) }));
    const worst = ratios.reduce((m, r) => (r.ratio < m.ratio ? r : m));
    return { ...o, ...worst };
  });
}

// WCAG AA: 4.5:1 for text, 3:1 for large text (24 px, or 18.66 px bold) and for outlines.
export const textNeeds = (t) => (t.size >= 24 || (t.size >= 18.66 && t.weight >= 700) ? 3 : 4.5);

export const fmt = (c) => (c ? "#" + c.map((v) => v.toString(16).padStart(2, "0")).join("") : "-");
export function report(what, texts, outlines) {
  const lines = [`${what}:`];
  for (const t of texts)
    lines.push(`  text ${JSON.stringify(t.text)} ${fmt(t.ink)} on ${fmt(t.ground)} ${t.ratio?.toFixed(2)} (${t.disabled ? "disabled" : `needs ${textNeeds(t)}`})`);
  for (const o of outlines) lines.push(`  outline ${JSON.stringify(o.name)} ${fmt(o.edge)} against ${fmt(o.outside)} ${o.ratio?.toFixed(2)}`);
  return lines.join("\n");
}
