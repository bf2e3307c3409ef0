// The pointer of an X11 display.
//
// Xlib ends the process when its connection breaks unless both its I/O error
// handler and the display's exit handler return; the engine must outlive its
// display, so both do, and the exit handler marks the display dead instead.

#include "bridges/mouse/pointer.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace gazeengine::service {

struct Pointer::Native {
  Display* display = nullptr;
  bool dead = false;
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
  const Bool on_this_screen =
      XQueryPointer(native_->display, XDefaultRootWindow(native_->display), &root, &child, &root_x,
                    &root_y, &window_x, &window_y, &buttons);
  if (native_->dead) {
    why = "the display went away";
    return Reading::Lost;
  }
  if (!on_this_screen) {
    // A display of several screens without one desktop across them: the
    // pointer has no position on ours.
    return Reading::Elsewhere;
  }
  x = root_x;
  y = root_y;
  return Reading::At;
}

}  // namespace gazeengine::service
