// The Windows cursor.
//
// The cursor is on the virtual screen, whose top left is that of the left-
// and top-most monitor: negative left of or above the primary monitor. The
// desktop starts at (0, 0) on every platform, so positions are moved by the
// virtual screen's origin.

#include "bridges/mouse/pointer.h"

#include <windows.h>

namespace gazeengine::service {

struct Pointer::Native {
  int left = 0;  // the virtual screen's origin
  int top = 0;
};

namespace {

BOOL CALLBACK AddMonitor(HMONITOR, HDC, LPRECT rect, LPARAM monitors) {
  reinterpret_cast<std::vector<Area>*>(monitors)->push_back(
      {static_cast<int>(rect->left), static_cast<int>(rect->top),
       static_cast<int>(rect->right - rect->left), static_cast<int>(rect->bottom - rect->top)});
  return TRUE;
}

}  // namespace

Pointer::Pointer() : native_(std::make_unique<Native>()) {}

Pointer::~Pointer() = default;

bool Pointer::Open(std::string& why) {
  POINT where;
  if (!GetCursorPos(&where)) {
    why = "the cursor's position cannot be read (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  native_->left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  native_->top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  desktop_ = {0, 0, GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  monitors_.clear();
  EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&monitors_));
  for (Area& monitor : monitors_) {
    monitor.x -= native_->left;
    monitor.y -= native_->top;
  }
  if (monitors_.empty()) monitors_.push_back(desktop_);
  OrderMonitors(monitors_);
  return true;
}

Pointer::Reading Pointer::Read(double& x, double& y, std::string& why) {
  POINT where;
  // Fails while another desktop has the input (the lock screen, a UAC
  // prompt): the display does not answer until it comes back.
  if (!GetCursorPos(&where)) {
    why = "the cursor's position cannot be read (error " + std::to_string(GetLastError()) + ")";
    return Reading::Lost;
  }
  x = where.x - native_->left;
  y = where.y - native_->top;
  return Reading::At;
}

}  // namespace gazeengine::service
