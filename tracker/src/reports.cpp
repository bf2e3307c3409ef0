#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/protocol.h"
#include "common/console.h"
#include "common/state.h"
#include "gazeengine/gazeengine.h"
#include "tracker/tracker.h"

namespace {

// The gaze point's coordinates are read where the library puts them.
static_assert(sizeof(gz_gaze_point_data_event_params) == 32);
static_assert(offsetof(gz_gaze_point_data_event_params, x) == 16);
static_assert(offsetof(gz_gaze_point_data_event_params, y) == 24);

constexpr const char* kEyeTrackingStatePath = "eyeTracking.state";
constexpr const char* kPresencePath = "userPresence";
constexpr const char* kGazeTrackingPath = "status.gazeTracking";

// The engine's state values that the relay tells apart.
constexpr std::int32_t kEyeTrackingStateTracking = 5;
constexpr std::int32_t kUserPresent = 1;
constexpr std::int32_t kUserPresenceUnknown = 3;  // reported as nothing at all
constexpr std::int32_t kGazeTracked = 1;

// No result code of the library's, so a fetch that wrote nothing shows.
constexpr gz_result kResultNotFetched = 1;

// Formats "%s\r\n" with `token` and sends it; a line that cannot be formatted
// is not sent.
void SendTokenLine(std::string_view token) {
  ReportLineBuffer buffer;
  if (const auto line = FormatTokenLine(buffer, token)) SendReportLine(*line);
}

}  // namespace

void OnAsyncData(gz_const_handle async_data, void* /*user_param*/) {
  gz_result result_code = kResultNotFetched;
  gz_handle state_bag = nullptr;
  gz_handle event = nullptr;
  gz_handle behavior = nullptr;

  // Every item tries both roads: what is no state bag reads no state, and what
  // is no event has no behavior.
  if (gzGetAsyncDataResultCode(async_data, &result_code) == GZ_OK &&
      gzGetAsyncDataContent(async_data, &state_bag) == GZ_OK) {
    OnStateReceived(state_bag);
    (void)gzReleaseObject(&state_bag);
  }

  (void)gzGetAsyncDataContent(async_data, &event);
  if (gzGetEventBehavior(event, &behavior, GZ_BEHAVIOR_GAZE_POINT_DATA) == GZ_OK) {
    OnGazePoint(behavior);
    (void)gzReleaseObject(&behavior);
  }
  // Also when the fetch failed: releasing an empty handle does nothing.
  (void)gzReleaseObject(&event);
}

void OnStateReceived(gz_handle state_bag) {
  Print(TextId::StateReceivedTrace);

  std::int32_t value = 0;
  if (gzGetStateValueAsInteger(state_bag, kEyeTrackingStatePath, &value) == GZ_OK) {
    if (value == kEyeTrackingStateTracking) {
      Print(TextId::DeviceTracking);
    } else {
      Print(TextId::DeviceNotTracking, value);
    }
  }

  if (gzGetStateValueAsInteger(state_bag, kPresencePath, &value) == GZ_OK &&
      value != kUserPresenceUnknown) {
    const bool present = value == kUserPresent;
    Print(TextId::UserPresence, Text(present ? TextId::Present : TextId::NotPresent));
    SendTokenLine(present ? kTokenUserPresent : kTokenUserNotPresent);
  }

  // The value is read first; the switch decides only what is said about it.
  if (gzGetStateValueAsInteger(state_bag, kGazeTrackingPath, &value) == GZ_OK &&
      ReportSwitches.GazeTrackingSwitch.load()) {
    const bool tracked = value == kGazeTracked;
    Print(TextId::GazeTracking, Text(tracked ? TextId::Tracked : TextId::NotTracked));
    SendTokenLine(tracked ? kTokenGazeTracked : kTokenGazeNotTracked);
  }
}

void OnGazePoint(gz_handle behavior) {
  gz_gaze_point_data_event_params params{};
  if (gzGetGazePointDataEventParams(behavior, &params) != GZ_OK) {
    Print(TextId::GazeDataUnreadable);
    return;
  }
  if (!ReportSwitches.GazePointSwitch.load()) return;

  // A point whose coordinates cannot be printed (not finite, too long) is not
  // sent.
  ReportLineBuffer buffer;
  if (const auto line = FormatGazePointLine(buffer, params.x, params.y)) SendReportLine(*line);
}
