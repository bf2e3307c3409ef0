// The pointer of an X11 display.
//
// Xlib ends the process when its connection breaks unless both its I/O error
// handler and the display's exit handler return; the engine must outlive its
// display, so both do, and the exit handler marks the display dead instead.
//
// A display of several screens has a root window per screen, each with its
// own coordinates; they are laid side by side so that the pointer has one
// position on the desktop whichever screen it is on.

#include "bridges/mouse/pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

namespace gazeengine::service {

struct Pointer::Native {
  Display* display = nullptr;
  bool dead = false;
  std::vector<Window> roots;  // by screen
  std::vector<int> left;      // by screen: where it starts on the desktop
};

namespace {

// Process-wide in Xlib, and the engine has no other display: quiet, because
// the source says itself why the display went.
int OnInputOutputError(Display*) { return 0; }

void OnDisplayLost(Display*, void* dead) { *static_cast<bool*>(dead) = true; }

void CloseDisplay(Display*& display) {
  if (display != nullptr) {
    XCloseDisplay(display);
    display = nullptr;
  }
}

// The screen's monitors as RandR has them, on the screen's own pixels; none
// from a server without RandR 1.5 or one that reports none.
std::vector<Area> RandrMonitors(Display* display, Window root) {
  std::vector<Area> monitors;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return monitors;
  }
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; infos != nullptr && i < count; ++i) {
    if (infos[i].width > 0 && infos[i].height > 0) {
      monitors.push_back({infos[i].x, infos[i].y, infos[i].width, infos[i].height});
    }
  }
  if (infos != nullptr) XRRFreeMonitors(infos);
  return monitors;
}

}  // namespace

Pointer::Pointer() : native_(std::make_unique<Native>()) {}

Pointer::~Pointer() { CloseDisplay(native_->display); }

bool Pointer::Open(std::string& why) {
  CloseDisplay(native_->display);
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    why = "DISPLAY is not set";
    return false;
  }
  XSetIOErrorHandler(OnInputOutputError);
  native_->dead = false;
  native_->display = XOpenDisplay(name);
  if (native_->display == nullptr) {
    why = std::string("cannot open display '") + name + "'";
    return false;
  }
  XSetIOErrorExitHandler(native_->display, OnDisplayLost, &native_->dead);

  native_->roots.clear();
  native_->left.clear();
  monitors_.clear();
  desktop_ = {};
  for (int screen = 0; screen < ScreenCount(native_->display); ++screen) {
    const Window root = RootWindow(native_->display, screen);
    const int width = DisplayWidth(native_->display, screen);
    const int height = DisplayHeight(native_->display, screen);
    native_->roots.push_back(root);
    native_->left.push_back(desktop_.width);
    std::vector<Area> monitors = RandrMonitors(native_->display, root);
    if (monitors.empty()) monitors.push_back({0, 0, width, height});
    for (Area monitor : monitors) {
      monitor.x += desktop_.width;
      monitors_.push_back(monitor);
    }
    desktop_.width += width;
    desktop_.height = std::max(desktop_.height, height);
  }
  OrderMonitors(monitors_);
  return true;
}

Pointer::Reading Pointer::Read(double& x, double& y, std::string& why) {
  if (native_->display == nullptr || native_->dead) {
    why = "the display went away";
    return Reading::Lost;
  }
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int buttons = 0;
  // Asked of any root, the answer names the root the pointer is on and the
  // position on it, on whichever screen that is.
  XQueryPointer(native_->display, XDefaultRootWindow(native_->display), &root, &child, &root_x,
                &root_y, &window_x, &window_y, &buttons);
  if (native_->dead) {
    why = "the display went away";
    return Reading::Lost;
  }
  int left = 0;
  for (std::size_t screen = 0; screen < native_->roots.size(); ++screen) {
    if (native_->roots[screen] == root) left = native_->left[screen];
  }
  x = left + root_x;
  y = root_y;
  return Reading::At;
}

}  // namespace gazeengine::service
