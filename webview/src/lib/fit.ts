// The window that follows its page's content: an attachment that watches an element's box and
// sets the window to the size the view computes for it.
import type { Attachment } from "svelte/attachments";
import { type LogicalSize, type PhysicalSize, getCurrentWindow } from "./shell";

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

/** Fits the page's window to an element; any failure leaves the window as it is until the next change. */
export function fitWindow(sizeFor: SizeFor): FitWindow {
  const win = getCurrentWindow();
  let el: HTMLElement | undefined;
  let box: Box | undefined;
  async function refit(): Promise<void> {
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
