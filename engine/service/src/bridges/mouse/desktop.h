#pragma once
// Where the pointer's pixels are: the desktop, and the monitors on it. Each
// platform's pointer lays out its own desktop; what a monitor means to the
// gaze is the same on all of them.

#include <vector>

namespace gazeengine::service {

// A rectangle of the desktop's pixels; x and y from the desktop's top left.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  // The right and bottom edges belong to the next area, as a pixel does.
  bool Holds(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  bool operator==(const Area&) const = default;
};

// The order --monitor counts in: left to right, and top to bottom where two
// start at the same x. A platform's own order (which monitor is primary, the
// order they were plugged in) is not one a user can see.
void OrderMonitors(std::vector<Area>& monitors);

}  // namespace gazeengine::service
