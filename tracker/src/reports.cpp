#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/protocol.h"
#include "common/console.h"
#include "common/state.h"
#include "gazeengine/gazeengine.h"
#include "platform/console.h"
#include "tracker/tracker.h"

namespace {

// The gaze point's coordinates are read where the library puts them.
static_assert(sizeof(gz_gaze_point_data_event_params) == 32);
static_assert(offsetof(gz_gaze_point_data_event_params, x) == 16);
static_assert(offsetof(gz_gaze_point_data_event_params, y) == 24);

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
  // The trace line is said before the item's data is sent; written there, at
  // a slow tracker's rate it would hold up the client's line by a write.
  const platform::ConsoleHold console_after_the_client;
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
  if (gzGetStateValueAsInteger(state_bag, GZ_STATE_EYE_TRACKING_STATE, &value) == GZ_OK) {
    if (value == GZ_EYE_TRACKING_STATE_TRACKING) {
      Print(TextId::DeviceTracking);
    } else {
      Print(TextId::DeviceNotTracking, value);
    }
  }

  // Unknown presence is reported as nothing at all; any value but present
  // counts as away.
  if (gzGetStateValueAsInteger(state_bag, GZ_STATE_USER_PRESENCE, &value) == GZ_OK &&
      value != GZ_USER_PRESENCE_UNKNOWN) {
    const bool present = value == GZ_USER_PRESENCE_PRESENT;
    Print(TextId::UserPresence, Text(present ? TextId::Present : TextId::NotPresent));
    SendTokenLine(present ? kTokenUserPresent : kTokenUserNotPresent);
  }

  // The value is read first; the switch decides only what is said about it.
  if (gzGetStateValueAsInteger(state_bag, GZ_STATE_GAZE_TRACKING, &value) == GZ_OK &&
      ReportSwitches.GazeTrackingSwitch.load()) {
    const bool tracked = value == GZ_GAZE_TRACKING_TRACKED;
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
