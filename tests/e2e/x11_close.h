#pragma once
// Closing an X11 window as its window manager does, for the end-to-end tests of the real agent.
#include <X11/Xlib.h>

#include <string>

namespace qm::test {

// What the window manager sends when the member closes a window: WM_DELETE_WINDOW.
inline bool send_close_request(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display || window_id.empty()) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(window_id);
  e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, e.xclient.window, False, NoEventMask, &e) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

}  // namespace qm::test
