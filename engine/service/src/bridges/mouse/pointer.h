#pragma once
// The desktop's pointer, which the mouse source passes off as gaze. The same
// class on each platform, one file each: X11 on POSIX (every screen of
// $DISPLAY), the cursor on Windows.
//
// The desktop is every monitor the pointer can reach, its top left (0, 0):
// on X11 the display's screens side by side from left to right in screen
// order, tops aligned, each screen's monitors where RandR places them; on
// Windows the virtual screen.
//
// Threads: one pointer belongs to one thread.

#include <memory>
#include <string>
#include <vector>

#include "bridges/mouse/desktop.h"

namespace gazeengine::service {

class Pointer {
 public:
  Pointer();
  ~Pointer();
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Reaches the display and learns its layout. False with `why` ("DISPLAY
  // is not set").
  bool Open(std::string& why);
  enum class Reading {
    At,    // the pointer is at (x, y) on the desktop
    Lost,  // the display no longer answers (`why`); Open may try again
  };
  Reading Read(double& x, double& y, std::string& why);

  // As Open found them: the desktop's size, and its monitors in the order
  // of OrderMonitors (never none).
  const Area& desktop() const { return desktop_; }
  const std::vector<Area>& monitors() const { return monitors_; }

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  Area desktop_;
  std::vector<Area> monitors_;
};

}  // namespace gazeengine::service
