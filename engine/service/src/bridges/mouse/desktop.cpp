#include "bridges/mouse/desktop.h"

#include <algorithm>
#include <tuple>

namespace gazeengine::service {

void OrderMonitors(std::vector<Area>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const Area& a, const Area& b) {
    return std::tie(a.x, a.y) < std::tie(b.x, b.y);
  });
}

}  // namespace gazeengine::service
