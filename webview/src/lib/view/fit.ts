// The window that follows its page's content: an attachment that watches an element's box and
// sets the window to the size the view computes for it.
import type { Attachment } from "svelte/attachments";
import { type LogicalSize, type PhysicalSize, getCurrentWindow } from "../bridge/shell";

/** The element's laid-out border box, which a transform (the page's fade-in scale) leaves alone. */
export interface Box {
  width: number;
  height: number;
}

/** The window size for the element, or undefined when the window has it already. */
export type SizeFor = (el: HTMLElement, box: Box) => LogicalSize | PhysicalSize | undefined | Promise<LogicalSize | PhysicalSize | undefined>;

export interface FitWindow {
  /** Attach to the element whose box drives the window size. */
  attach: Attachment<HTMLElement>;
  /** Fits once more, for a change the element's box does not show. */
  refit(): Promise<void>;
}

/** Physical pixels the native placement keeps between a window and each edge of its monitor. */
const SCREEN_MARGIN = 8;

/**
 * The tallest the window can be on its screen, in the page's pixels: the screen's work area less
 * the placement's margins. The screen reports its area in the display's own pixels, which
 * `devicePixelRatio` turns into physical ones; the window's scale factor turns those into the
 * page's, which a desktop's larger text makes larger still.
 */
export function tallestHeight(availHeight: number, devicePixelRatio: number, scaleFactor: number): number | undefined {
  const tallest = (availHeight * devicePixelRatio - 2 * SCREEN_MARGIN) / scaleFactor;
  return Number.isFinite(tallest) && tallest > 0 ? Math.floor(tallest) : undefined;
}

/**
 * Fits the page's window to an element; any failure leaves the window as it is until the next
 * change. The element gets the custom property `--fit-max-height`, the tallest the window can be
 * on its screen, so that its view can keep every control inside and let a list scroll instead.
 */
export function fitWindow(sizeFor: SizeFor): FitWindow {
  const win = getCurrentWindow();
  let el: HTMLElement | undefined;
  let box: Box | undefined;
  async function cap(node: HTMLElement): Promise<void> {
    const tallest = tallestHeight(screen.availHeight, devicePixelRatio, await win.scaleFactor());
    if (tallest === undefined) node.style.removeProperty("--fit-max-height");
    else node.style.setProperty("--fit-max-height", `${tallest}px`);
  }
  // One fit at a time, and at most one waiting behind it: fits that overlapped would each read the
  // window's old size and could land out of order, leaving the window at an earlier content's size.
  let queue: Promise<void> = Promise.resolve();
  let waiting = false;
  function refit(): Promise<void> {
    if (waiting) return queue;
    waiting = true;
    queue = queue.then(() => {
      waiting = false;
      return fitOnce();
    });
    return queue;
  }
  async function fitOnce(): Promise<void> {
    if (!el) return;
    try {
      await cap(el);
    } catch {
      // Without the scale factor the view keeps its whole height.
    }
    if (!el) return;
    try {
      const size = await sizeFor(el, box ?? { width: el.offsetWidth, height: el.offsetHeight });
      if (size) await win.setSize(size);
    } catch {
      // The window keeps its size; the next change tries again.
    }
  }
  return {
    attach(node) {
      el = node;
      const observer = new ResizeObserver(([entry]) => {
        const border = entry?.borderBoxSize[0];
        if (border) box = { width: border.inlineSize, height: border.blockSize };
        void refit();
      });
      observer.observe(node);
      return () => {
        observer.disconnect();
        el = undefined;
        box = undefined;
      };
    },
    refit,
  };
}
