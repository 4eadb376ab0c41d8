// The root window in one colour, left the way desktop background setters leave it: a pixmap kept
// after this client ends and named by _XROOTPMAP_ID, which compositors (xcompmgr, picom) paint
// behind every window. `xsetroot -solid` sets only the root's own background, which a compositor
// covers with its grey.
// The root is cleared with exposures, so that a compositor repaints it from the new pixmap: xcompmgr
// answers the property change by asking for those exposures itself, but leaves that request unsent
// when both property events reach it in one read, and keeps showing the old backdrop until some
// other event wakes it.
//   root_colour COLOUR
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  Display* dpy = argc == 2 ? XOpenDisplay(nullptr) : nullptr;
  if (!dpy) {
    std::fprintf(stderr, "usage: root_colour COLOUR (with a display)\n");
    return 2;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XColor colour, exact;
  if (!XAllocNamedColor(dpy, DefaultColormap(dpy, screen), argv[1], &colour, &exact)) return 2;
  XSetCloseDownMode(dpy, RetainPermanent);
  const Pixmap pixmap = XCreatePixmap(dpy, root, 8, 8, DefaultDepth(dpy, screen));
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XSetForeground(dpy, gc, colour.pixel);
  XFillRectangle(dpy, pixmap, gc, 0, 0, 8, 8);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
    XChangeProperty(dpy, root, XInternAtom(dpy, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  XClearArea(dpy, root, 0, 0, 0, 0, True);
  XCloseDisplay(dpy);
  return 0;
}
