#pragma once
// The desktop's pointer, which the mouse source passes off as gaze. The same
// class on each platform, one file each: X11 on POSIX (the root window of
// $DISPLAY), the cursor on Windows.
//
// Threads: one pointer belongs to one thread.

#include <memory>
#include <string>

namespace gazeengine::service {

class Pointer {
 public:
  Pointer();
  ~Pointer();
  Pointer(const Pointer&) = delete;
  Pointer& operator=(const Pointer&) = delete;

  // Reaches the display. False with `why` ("DISPLAY is not set").
  bool Open(std::string& why);
  enum class Reading {
    At,         // the pointer is at (x, y), pixels from the desktop's top left
    Elsewhere,  // on a screen of the display that is not the desktop's
    Lost,       // the display no longer answers (`why`); Open may try again
  };
  Reading Read(double& x, double& y, std::string& why);

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace gazeengine::service
