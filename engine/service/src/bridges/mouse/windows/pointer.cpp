// The Windows cursor.

#include "bridges/mouse/pointer.h"

#include <windows.h>

namespace gazeengine::service {

struct Pointer::Native {};

Pointer::Pointer() : native_(std::make_unique<Native>()) {}

Pointer::~Pointer() = default;

bool Pointer::Open(std::string& why) {
  POINT where;
  if (!GetCursorPos(&where)) {
    why = "the cursor's position cannot be read (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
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
  x = where.x;
  y = where.y;
  return Reading::At;
}

}  // namespace gazeengine::service
