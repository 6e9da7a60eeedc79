// Closes a program's window as a window manager does when the user clicks its close button: a
// ClientMessage of type WM_PROTOCOLS with the data WM_DELETE_WINDOW, sent to each mapped
// top-level window of the process `pid` (its _NET_WM_PID) that takes that protocol. The
// end-to-end tests run under Xvfb, where no window manager would send it.
//
//   wm_delete_window <pid>    exit status 0 when a window was sent the message, 1 when the
//                             process has no such window, 2 on a usage or display fault
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};

// The window's _NET_WM_PID, or 0 without one.
unsigned long window_pid(Display* display, Window window, Atom net_wm_pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &raw) != Success) {
    return 0;
  }
  const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
  if (type != XA_CARDINAL || format != 32 || count != 1) return 0;
  return *reinterpret_cast<unsigned long*>(data.get());
}

bool takes_delete_window(Display* display, Window window, Atom delete_window) {
  Atom* raw = nullptr;
  int count = 0;
  if (XGetWMProtocols(display, window, &raw, &count) == 0) return false;
  const std::unique_ptr<Atom, XFreeDeleter> protocols(raw);
  for (int i = 0; i < count; ++i) {
    if (protocols.get()[i] == delete_window) return true;
  }
  return false;
}

bool is_mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: wm_delete_window <pid>\n", stderr);
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("wm_delete_window: cannot open the display\n", stderr);
    return 2;
  }
  Display* d = display.get();
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);

  // Without a window manager the top-level windows are the root window's children.
  Window root = 0;
  Window parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &raw, &count) == 0) return 2;
  const std::unique_ptr<Window, XFreeDeleter> children(raw);
  std::vector<Window> targets;
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children.get()[i];
    if (window_pid(d, window, net_wm_pid) == pid && is_mapped(d, window) &&
        takes_delete_window(d, window, delete_window)) {
      targets.push_back(window);
    }
  }
  for (const Window window : targets) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
  }
  XSync(d, False);
  if (targets.empty()) {
    std::fprintf(stderr, "wm_delete_window: process %lu has no window to close\n", pid);
    return 1;
  }
  return 0;
}
