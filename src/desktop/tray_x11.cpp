// XEmbed system tray icon. The icon window lives on an X connection of its own, served by a thread that
// this object owns, so the GUI loop's wait is never blocked and never eats the icon's events. Clicks are
// handed to the GUI thread, where the menu popup opens.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "desktop/gui_app.h"
#include "desktop/tray.h"
#include "desktop/tray_popup.h"

// Xlib last: its macros (Status, None, Bool) would clash with ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::desktop {
namespace {

constexpr long kRequestDock = 0;
constexpr long kXEmbedMapped = 1;
constexpr int kIconSize = 24;
constexpr int kIconWidth = 32;

// Xlib's default error handler ends the process; a tray host that vanishes mid-request must not.
int ignoreXError(Display*, XErrorEvent* e) {
  char text[128] = {0};
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  log::printf("tray: x error ignored: {} (request {})", text, static_cast<int>(e->request_code));
  return 0;
}

// Errors of the requests in its scope are logged and dropped. The toolkit resets the process-wide handler
// now and then, so the tray sets it again around each request that a vanishing host can fail.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy) : dpy_(dpy), previous_(XSetErrorHandler(&ignoreXError)) {}
  ~XErrorTrap() {
    XSync(dpy_, False);
    XSetErrorHandler(previous_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

 private:
  Display* dpy_;
  XErrorHandler previous_;
};

class X11Tray final : public Tray {
 public:
  X11Tray(gui::App& app, Display* dpy) : app_(app), popup_(std::make_shared<TrayMenuPopup>(app)), dpy_(dpy) {
    post_ = app.poster();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    setUpWindow();
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

  ~X11Tray() override {
    thread_.request_stop();
    wakeThread();
    if (thread_.joinable()) thread_.join();
    popup_->close();
    XDestroyWindow(dpy_, icon_);
    XCloseDisplay(dpy_);
    ::close(wake_);
  }

  bool docked() const override { return docked_.load(); }

  void setIcon(const gui::Image& image) override {
    {
      std::lock_guard lock(mu_);
      image_ = image;
      redraw_ = true;
    }
    wakeThread();
  }

  void setMenu(TrayMenu menu) override { popup_->setMenu(std::move(menu)); }

  void setTooltip(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = text;
      retitle_ = true;
    }
    wakeThread();
  }

 private:
  void wakeThread() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void setUpWindow() {
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    selection_ = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str());
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    manager_ = atom("MANAGER");
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = ParentRelative;
    attrs.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
    icon_ = XCreateWindow(dpy_, root_, 0, 0, kIconWidth, kIconSize, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PSize | PMinSize | PBaseSize;
    // The monogram is wider than high: ask for a slot to match, and never less than a square icon.
    hints->width = hints->base_width = hints->min_width = kIconWidth;
    hints->height = hints->base_height = hints->min_height = kIconSize;
    XSetWMNormalHints(dpy_, icon_, hints);
    XFree(hints);
    XClassHint* cls = XAllocClassHint();
    std::string id = app_.id();
    cls->res_name = id.data();
    cls->res_class = id.data();
    XSetClassHint(dpy_, icon_, cls);
    XFree(cls);
    XStoreName(dpy_, icon_, "quillmoss tray icon");
    const long info[2] = {0, kXEmbedMapped};
    Atom xembedInfo = atom("_XEMBED_INFO");
    XChangeProperty(dpy_, icon_, xembedInfo, xembedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    // A tray host that starts later announces itself with MANAGER on the root window.
    XSelectInput(dpy_, root_, StructureNotifyMask);
    dock();
    XFlush(dpy_);
  }

  void dock() {
    XErrorTrap trap(dpy_);
    XGrabServer(dpy_);
    Window owner = XGetSelectionOwner(dpy_, selection_);
    if (owner != None) XSelectInput(dpy_, owner, StructureNotifyMask);
    XUngrabServer(dpy_);
    owner_ = owner;
    if (owner == None) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = owner;
    ev.xclient.message_type = opcode_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kRequestDock;
    ev.xclient.data.l[2] = static_cast<long>(icon_);
    XSendEvent(dpy_, owner, False, NoEventMask, &ev);
    XSync(dpy_, False);
  }

  void loop(std::stop_token st) {
    const int xfd = ConnectionNumber(dpy_);
    while (!st.stop_requested()) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      applyRequests();
      // A round trip while painting reads the events that came meanwhile into Xlib's queue, where poll cannot
      // see them: a click would wait for the next wake-up (a status change, seconds later). XPending also
      // flushes what applyRequests wrote.
      if (XPending(dpy_) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  void applyRequests() {
    bool redraw = false, retitle = false;
    std::string tooltip;
    {
      std::lock_guard lock(mu_);
      std::swap(redraw, redraw_);
      std::swap(retitle, retitle_);
      tooltip = tooltip_;
    }
    if (retitle) XStoreName(dpy_, icon_, tooltip.c_str());
    if (redraw) paint();
  }

  // Whether the icon is shown decides what closing the main window does; the log line tells when that
  // changed (tests and users wait for it rather than for the host's side of the docking).
  void setDocked(bool docked) {
    if (docked_.exchange(docked) != docked) log::line(docked ? "tray icon docked" : "tray icon undocked");
  }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) paint();
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window == icon_) {
          width_ = ev.xconfigure.width;
          height_ = ev.xconfigure.height;
          paint();
        }
        break;
      case ReparentNotify:
        if (ev.xreparent.window == icon_) {
          setDocked(ev.xreparent.parent != root_);
          if (docked_) XMapWindow(dpy_, icon_);
        }
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == owner_) {
          owner_ = None;
          setDocked(false);
        }
        break;
      case ClientMessage:
        if (ev.xclient.message_type == manager_ && static_cast<Atom>(ev.xclient.data.l[1]) == selection_)
          dock();
        break;
      case ButtonPress:
        if (ev.xbutton.button == Button1 || ev.xbutton.button == Button3) {
          const int x = ev.xbutton.x_root, y = ev.xbutton.y_root;
          post_([popup = popup_, x, y] { popup->toggle(x, y + 4); });
        }
        break;
      default:
        break;
    }
  }

  // Blends the icon over what the tray host shows behind the window.
  void paint() {
    XErrorTrap trap(dpy_);
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy_, icon_, &wa) || wa.map_state != IsViewable) return;
    gui::Image img;
    {
      std::lock_guard lock(mu_);
      img = image_;
    }
    XClearWindow(dpy_, icon_);
    if (img.empty() || wa.width <= 0 || wa.height <= 0) return;
    // Keep the image's proportions inside the slot, one pixel of margin around it.
    const double fit = std::min((wa.width - 2) / static_cast<double>(img.width),
                                (wa.height - 2) / static_cast<double>(img.height));
    const int iw = std::max(1, static_cast<int>(img.width * fit)),
              ih = std::max(1, static_cast<int>(img.height * fit));
    const gui::Image icon = gui::scaled(img, iw, ih);
    XImage* xi = XGetImage(dpy_, icon_, 0, 0, static_cast<unsigned>(wa.width),
                           static_cast<unsigned>(wa.height), AllPlanes, ZPixmap);
    if (!xi) return;
    const int ox = (wa.width - iw) / 2, oy = (wa.height - ih) / 2;
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return mask ? static_cast<int>(((pixel >> shift) & mask) * 255 / mask) : 0;
    };
    auto pack = [](int value, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
      }
      return (static_cast<unsigned long>(value) * mask / 255) << shift;
    };
    for (int y = 0; y < ih; ++y) {
      for (int x = 0; x < iw; ++x) {
        const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * iw + x) * 4];
        if (p[3] == 0) continue;
        const unsigned long under = XGetPixel(xi, ox + x, oy + y);
        const int a = p[3];
        const int r = (p[0] * a + channel(under, xi->red_mask) * (255 - a)) / 255;
        const int g = (p[1] * a + channel(under, xi->green_mask) * (255 - a)) / 255;
        const int b = (p[2] * a + channel(under, xi->blue_mask) * (255 - a)) / 255;
        XPutPixel(xi, ox + x, oy + y,
                  pack(r, xi->red_mask) | pack(g, xi->green_mask) | pack(b, xi->blue_mask));
      }
    }
    GC gc = XCreateGC(dpy_, icon_, 0, nullptr);
    XPutImage(dpy_, icon_, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(wa.width),
              static_cast<unsigned>(wa.height));
    XFreeGC(dpy_, gc);
    XDestroyImage(xi);
  }

  gui::App& app_;
  std::shared_ptr<TrayMenuPopup> popup_;
  std::function<void(std::function<void()>)> post_;
  Display* dpy_;
  ::Window root_ = 0, icon_ = 0, owner_ = 0;
  Atom selection_ = 0, opcode_ = 0, manager_ = 0;
  int width_ = kIconWidth, height_ = kIconSize;
  std::atomic<bool> docked_{false};
  int wake_ = -1;

  std::mutex mu_;
  gui::Image image_;
  bool redraw_ = false;
  std::string tooltip_;
  bool retitle_ = false;

  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Tray> newSystemTray(gui::App& app) {
  XSetErrorHandler(&ignoreXError);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  return std::make_unique<X11Tray>(app, dpy);
}

}  // namespace qm::desktop
