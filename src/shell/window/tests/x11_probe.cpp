/*
 * Polls an X server for a window by walking its tree, then copies that window's pixels into packed
 * RGB bytes or posts a close message to it. The window id returned by wait_window is what capture
 * and request_close take. The display pointer is kept as void* and cast back on use, and every
 * call but the constructor and destructor needs a successful connection, so connected() must be
 * checked first.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace shell::testing {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// The program's own windows (menus, tooltips, WebKit's helpers) come and go
// while the tree is walked; a call on one that just vanished fails with
// BadWindow or BadDrawable. Xlib's default handler ends the process on any
// error, so the probe treats those calls as failed instead: the caller
// simply does not find that window, and retries on its next poll.
int ignore_vanished(Display*, XErrorEvent* e) {
  // BadMatch also covers XGetImage on a window that has been unmapped or reaches past the screen,
  // so capture gets a null image instead of an abort.
  if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch) return 0;
  char text[256] = {};
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  std::fprintf(stderr, "x11 probe: X error %s (request %d)\n", text, e->request_code);
  std::abort();
}

// Depth-first search, parent before children. The name must match exactly, and IsViewable also
// requires every ancestor to be mapped; a match that is not viewable does not stop the search
// below it.
std::optional<Window> find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

X11Probe::X11Probe(const std::string& display) {
  // The handler is process-wide and outlives this object.
  XSetErrorHandler(ignore_vanished);
  display_ = XOpenDisplay(display.c_str());
}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(dpy(display_));
}

// The deadline is checked only between walks, so a timeout of 0 returns nullopt without looking.
std::optional<unsigned long> X11Probe::wait_window(const std::string& title, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    XSync(dpy(display_), False);
    if (auto w = find(dpy(display_), DefaultRootWindow(dpy(display_)), title)) return *w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::optional<Shot> X11Probe::capture(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return std::nullopt;
  XImage* image = XGetImage(dpy(display_), window, 0, 0, attrs.width, attrs.height, AllPlanes,
                            ZPixmap);
  if (!image) return std::nullopt;
  Shot shot{attrs.width, attrs.height, {}};
  shot.rgb.reserve(static_cast<std::size_t>(attrs.width) * attrs.height * 3);
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      // Assumes red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x336699 is stored as
      // 0x33, 0x66, 0x99.
      const unsigned long p = XGetPixel(image, x, y);
      shot.rgb.push_back((p >> 16) & 0xff);
      shot.rgb.push_back((p >> 8) & 0xff);
      shot.rgb.push_back(p & 0xff);
    }
  XDestroyImage(image);
  return shot;
}

bool X11Probe::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  // Without the flush the event could sit in Xlib's buffer while the caller waits for the program
  // to exit. True means only that it was sent, not that the window closed.
  XFlush(d);
  return sent;
}

bool write_png(const std::string& path, const Shot& shot) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = shot.width;
  image.height = shot.height;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng the rows are tightly packed, as capture writes them.
  return png_image_write_to_file(&image, path.c_str(), 0, shot.rgb.data(), 0, nullptr) != 0;
}

}  // namespace shell::testing
