// window_probe: waits on the X display for Corvane's main window (found by
// its build title), optionally for a file to appear (and to hold a given
// text), saves a screenshot of
// the window as PNG, checks it is not blank, then asks the window to close
// as a window manager would (WM_DELETE_WINDOW). Tells the sizes of the
// window's icon.
//   window_probe <title prefix> <screenshot.png> <timeout secs> [<file to wait for> [<text it must hold>]]
// Exit 0 when all went well; 1 with a message otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace {

std::string window_title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

Window find_window(Display* d, Window root, const std::string& prefix) {
  Window parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (window_title(d, children[i]).rfind(prefix, 0) == 0) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
    }
    if (!found) found = find_window(d, children[i], prefix);
  }
  if (children) XFree(children);
  return found;
}

// The sizes in the window's _NET_WM_ICON, "256x256" or "none".
std::string icon_sizes(Display* d, Window w) {
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string sizes;
  if (XGetWindowProperty(d, w, icon, 0, 1L << 22, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    // Format 32 comes as longs: width, height, then width * height pixels, again and again.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long width = values[at], height = values[at + 1];
      if (!sizes.empty()) sizes += ",";
      sizes += std::to_string(width) + "x" + std::to_string(height);
      at += 2 + width * height;
    }
    XFree(data);
  }
  return sizes.empty() ? "none" : sizes;
}

// Windows come and go while the tree is walked: a request on one that has
// just vanished answers nothing instead of ending the probe.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

int fail(const std::string& why) {
  std::fprintf(stderr, "window_probe: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: window_probe <title prefix> <png> <timeout> [<file> [<text>]]");
  const std::string prefix = argv[1];
  const std::string png = argv[2];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
  const std::string wait_file = argc > 4 ? argv[4] : "";
  const std::string wait_text = argc > 5 ? argv[5] : "";

  // An X server that is resetting refuses connections for a moment.
  Display* d = nullptr;
  while (!(d = XOpenDisplay(nullptr))) {
    if (std::chrono::steady_clock::now() > deadline) return fail("no X display");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XSetErrorHandler(ignore_x_error);
  Window w = 0;
  while (!(w = find_window(d, DefaultRootWindow(d), prefix))) {
    if (std::chrono::steady_clock::now() > deadline) return fail("no window titled \"" + prefix + "…\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!wait_file.empty()) {
    // The file may be replaced while we read it: read it whole each time.
    auto ready = [&] {
      std::ifstream in(wait_file, std::ios::binary);
      if (!in) return false;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(wait_text) != std::string::npos;
    };
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline)
        return fail("no report file " + wait_file + (wait_text.empty() ? "" : " holding \"" + wait_text + "\""));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The page paints after the window maps: retry until it is not blank.
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return fail("the window vanished");
  std::size_t colours = 0;
  for (;;) {
    XImage* image = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return fail("cannot read the window's pixels");
    std::set<unsigned long> seen;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attrs.height; ++y)
      for (int x = 0; x < attrs.width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        if (seen.size() < 64) seen.insert(p);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = (p & image->red_mask) >> 16;
        out[1] = (p & image->green_mask) >> 8;
        out[2] = p & image->blue_mask;
      }
    XDestroyImage(image);
    colours = seen.size();
    bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return fail("cannot write " + png);
    if (colours > 8) break;
    if (std::chrono::steady_clock::now() > deadline) return fail("the window stays blank");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  const std::string icon = icon_sizes(d, w);

  // Close it as a window manager would.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  std::printf("window %dx%d, %zu colours, icon %s, closed\n", attrs.width, attrs.height, colours, icon.c_str());
  return 0;
}
