#include <cstdint>
#include <cstdlib>

#include "common/console.h"
#include "gazeengine/gazeengine.h"
#include "tracker/tracker.h"

std::atomic<gz_context_handle> TrackerContext{nullptr};
std::atomic<gz_handle> GlobalSnapshot{nullptr};
gz_ticket ConnectionTicket = 0;
gz_ticket PresenceTicket = 0;
gz_ticket GazeTrackingTicket = 0;
gz_ticket EventTicket = 0;

namespace {

constexpr const char* kGlobalInteractorId = "VeraReviri";

// Long enough for a handler sending one report line to finish; short enough
// that a stuck one does not hold up the end of the run.
constexpr std::uint32_t kShutdownTimeoutMs = 500;
constexpr std::uint32_t kShutdownFlags = 0;

// No result code of the library's, so a fetch that wrote nothing shows.
constexpr gz_result kResultNotFetched = 1;

// 1 for success, else 0. Sequences combine these with &=, which makes every
// call whatever the earlier ones returned.
int Succeeded(gz_result result) { return result == GZ_OK ? 1 : 0; }

}  // namespace

int InitializeTracker() {
  gz_availability availability = 0;
  if (gzGetEngineAvailability(&availability) == GZ_OK) {
    if (availability == GZ_AVAILABILITY_NOT_INSTALLED) {
      Print(TextId::EngineNotInstalled);
      std::exit(-1);
    }
    if (availability == GZ_AVAILABILITY_NOT_RUNNING) Print(TextId::EngineNotRunning);
  }

  int started = Succeeded(gzInitializeLibrary(0, nullptr, nullptr, nullptr, nullptr));
  gz_context_handle context = nullptr;
  started &= Succeeded(gzCreateContext(&context, 0));
  TrackerContext.store(context);
  started &= CreateGazeSnapshot();
  started &= Succeeded(gzRegisterConnectionStateChangedHandler(context, &ConnectionTicket,
                                                               OnConnectionStateChanged, nullptr));
  started &= Succeeded(gzRegisterStateChangedHandler(context, &PresenceTicket,
                                                     GZ_STATE_USER_PRESENCE, OnAsyncData, nullptr));
  started &= Succeeded(gzRegisterStateChangedHandler(context, &GazeTrackingTicket,
                                                     GZ_STATE_GAZE_TRACKING, OnAsyncData, nullptr));
  started &= Succeeded(gzRegisterEventHandler(context, &EventTicket, OnAsyncData, nullptr));
  started &= Succeeded(gzEnableConnection(context));
  return started;
}

int CreateGazeSnapshot() {
  gz_handle snapshot = nullptr;
  gz_handle interactor = nullptr;
  gz_handle behavior = nullptr;
  const gz_gaze_point_data_params params{GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED};

  int created = Succeeded(gzCreateGlobalInteractorSnapshot(
      TrackerContext.load(), kGlobalInteractorId, &snapshot, &interactor));
  GlobalSnapshot.store(snapshot);
  created &= Succeeded(gzCreateInteractorBehavior(interactor, &behavior, GZ_BEHAVIOR_GAZE_AWARE));
  created &= Succeeded(gzCreateGazePointDataBehavior(interactor, &params));

  // The snapshot keeps what it needs; these two references have served.
  (void)gzReleaseObject(&behavior);
  (void)gzReleaseObject(&interactor);
  return created;
}

void OnConnectionStateChanged(gz_connection_state state, void* /*user_param*/) {
  switch (state) {
    case GZ_CONNECTION_CONNECTED: {
      Print(TextId::EngineConnected);
      gz_handle snapshot = GlobalSnapshot.load();
      if (gzCommitSnapshotAsync(snapshot, OnSnapshotCommitted, nullptr) == GZ_OK) {
        (void)gzGetStateAsync(TrackerContext.load(), GZ_STATE_EYE_TRACKING, OnAsyncData, nullptr);
      } else {
        Print(TextId::SnapshotCommitFailed);
      }
      break;
    }
    case GZ_CONNECTION_DISCONNECTED:
      Print(TextId::EngineDisconnected);
      break;
    case GZ_CONNECTION_TRYING:
      Print(TextId::EngineConnecting);
      break;
    default:
      break;
  }
}

void OnSnapshotCommitted(gz_const_handle async_data, void* /*user_param*/) {
  gz_result result_code = kResultNotFetched;
  (void)gzGetAsyncDataResultCode(async_data, &result_code);
}

void ShutdownTracker() {
  gz_context_handle context = TrackerContext.load();
  (void)gzUnregisterConnectionStateChangedHandler(context, ConnectionTicket);
  (void)gzUnregisterStateChangedHandler(context, PresenceTicket);
  (void)gzUnregisterStateChangedHandler(context, GazeTrackingTicket);
  (void)gzDisableConnection(context);

  // Cleared before it is handed back, so a late handler finds no snapshot
  // rather than a released one.
  gz_handle snapshot = GlobalSnapshot.exchange(nullptr);
  (void)gzReleaseObject(&snapshot);

  int clean = Succeeded(gzShutdownContext(context, kShutdownTimeoutMs, kShutdownFlags));
  TrackerContext.store(nullptr);
  clean &= Succeeded(gzReleaseContext(&context));
  clean &= Succeeded(gzUninitializeLibrary());
  if (clean != 1) Print(TextId::ShutdownUnclean);
}
