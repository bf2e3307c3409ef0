/*
 * The Gaze Engine client library: a C interface over opaque, counted handles.
 *
 * Results: every call returns a gz_result; GZ_OK (2) is success. Outputs are
 * written through pointers, and only on success unless a function says so.
 *
 * Threads: the library runs one link thread per context. It connects to the
 * engine, follows the connection, and calls every registered handler and every
 * completion handler on that thread, one call at a time, never while holding a
 * library lock. Handlers may call back into the library (except shutdown and
 * release of their own context). Any thread may call any other function.
 *
 * Ownership: a function that hands out a handle gives the caller one
 * reference, which the caller gives back with gzReleaseObject (it takes the
 * handle's address and clears it). The asynchronous data passed to a handler
 * belongs to the library for the duration of the call and is not released.
 *
 * Endpoint: the engine listens on one fixed per-user endpoint; the environment
 * variable GAZE_ENGINE_ENDPOINT moves it (a socket path on POSIX,
 * "127.0.0.1:PORT" on Windows). The library prints nothing.
 */
#ifndef GAZEENGINE_GAZEENGINE_H
#define GAZEENGINE_GAZEENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes: one list, also the source of gzResultName. ---- */
#define GZ_RESULTS(X)                                                                 \
  X(GZ_OK, 2, "success")                                                              \
  X(GZ_SYSTEM_NOT_INITIALIZED, 3, "the library is not initialized")                   \
  X(GZ_SYSTEM_ALREADY_INITIALIZED, 4, "the library is already initialized")           \
  X(GZ_INVALID_ARGUMENT, 5, "an argument is missing or out of range")                 \
  X(GZ_INVALID_HANDLE, 6, "the handle is empty, released, or of the wrong kind")      \
  X(GZ_NOT_FOUND, 7, "the item is not there (state path, behavior, content)")         \
  X(GZ_NOT_CONNECTED, 8, "the context has no connection to the engine")               \
  X(GZ_INVALID_CONTEXT_STATE, 9, "the context cannot do that now (shut down, busy)")   \
  X(GZ_OBJECTS_ALIVE, 10, "handles of the context are still alive")                   \
  X(GZ_TIMED_OUT, 11, "a handler did not return within the time-out")                 \
  X(GZ_OUT_OF_MEMORY, 12, "memory ran out")                                           \
  X(GZ_INTERNAL_ERROR, 13, "an unexpected failure inside the library")                \
  X(GZ_INVALID_ENDPOINT, 14, "the engine endpoint (GAZE_ENGINE_ENDPOINT) names no usable socket")

typedef int32_t gz_result;
enum {
#define GZ_RESULT_ENUM(name, value, text) name = value,
  GZ_RESULTS(GZ_RESULT_ENUM)
#undef GZ_RESULT_ENUM
};

/* A short English description of `result`; never NULL. */
const char* gzResultName(gz_result result);

/* ---- Handles ---- */
typedef struct gz_context gz_context;
typedef gz_context* gz_context_handle;
/* Interactors, snapshots, behaviors, state bags, events, asynchronous data. */
typedef struct gz_object gz_object;
typedef gz_object* gz_handle;
typedef const gz_object* gz_const_handle;

/* Identifies one handler registration; never 0 for a live registration. */
typedef uint32_t gz_ticket;

/* ---- Constants ---- */
enum {
  GZ_AVAILABILITY_NOT_INSTALLED = 1, /* the engine program is nowhere to be found */
  GZ_AVAILABILITY_NOT_RUNNING = 2,   /* installed, but its endpoint does not answer */
  GZ_AVAILABILITY_RUNNING = 3        /* the endpoint answers */
};
typedef int32_t gz_availability;

enum {
  GZ_CONNECTION_CONNECTED = 1,
  GZ_CONNECTION_DISCONNECTED = 2, /* an established link was lost, or disabled */
  GZ_CONNECTION_TRYING = 3        /* trying to connect; stays so through retries */
};
typedef int32_t gz_connection_state;

enum {
  GZ_BEHAVIOR_GAZE_POINT_DATA = 1, /* an event's gaze point */
  GZ_BEHAVIOR_GAZE_AWARE = 2       /* the interactor takes part in gaze interaction */
};
typedef int32_t gz_behavior_type;

enum {
  GZ_GAZE_POINT_DATA_UNFILTERED = 1,      /* raw samples */
  GZ_GAZE_POINT_DATA_LIGHTLY_FILTERED = 2 /* the engine's default smoothing */
};

/* What a snapshot's gaze-point data behavior asks for: one 32-bit word. */
typedef struct gz_gaze_point_data_params {
  int32_t data_mode; /* GZ_GAZE_POINT_DATA_... */
} gz_gaze_point_data_params;

/* One gaze point, 32 bytes. X is at byte 16 and Y at byte 24. */
typedef struct gz_gaze_point_data_event_params {
  double timestamp_ms; /* engine's monotonic clock, milliseconds */
  uint64_t sequence;   /* counts the engine's points, from 1 */
  double x;            /* screen pixels; may lie off screen */
  double y;
} gz_gaze_point_data_event_params;

/* The default time-out of gzShutdownContext, used when 0 is passed. */
#define GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS 1000u

/* ---- Handler types ---- */
typedef void (*gz_connection_state_handler)(gz_connection_state state, void* user_param);
/* State notifications, events and completion of asynchronous calls. */
typedef void (*gz_async_data_handler)(gz_const_handle async_data, void* user_param);

/* ---- Library ---- */

/* Looks for the engine: whether it is installed and whether its endpoint
 * answers (a connect attempt of at most a short time). Needs no initialized
 * library. GZ_INVALID_ARGUMENT when `availability` is NULL. */
gz_result gzGetEngineAvailability(gz_availability* availability);

/* Initializes the library. Pass 0 for every argument (defaults); the
 * arguments are reserved for later versions and must be 0, else
 * GZ_INVALID_ARGUMENT. GZ_SYSTEM_ALREADY_INITIALIZED on a second call. */
gz_result gzInitializeLibrary(uint32_t api_version, void* reserved_logging,
                              void* reserved_threading, void* reserved_scheduling,
                              void* reserved_memory);

/* Uninitializes the library. GZ_OBJECTS_ALIVE when contexts were not
 * released (the library stays initialized); GZ_SYSTEM_NOT_INITIALIZED when it
 * was not initialized. */
gz_result gzUninitializeLibrary(void);

/* ---- Contexts ---- */

/* Creates a context, not yet connected, for the engine endpoint in force now.
 * `reserved` must be 0. GZ_INVALID_ENDPOINT when that endpoint can name no
 * socket (for example a path too long for a socket address). */
gz_result gzCreateContext(gz_context_handle* context, uint32_t reserved);

/* Starts the link: from here on the link thread connects and reconnects (with
 * back-off) for as long as the connection is enabled, and reports each change
 * of the connection state. */
gz_result gzEnableConnection(gz_context_handle context);

/* Stops the link: closes the connection and stops retrying. Requests made
 * from here on return GZ_NOT_CONNECTED, and pending completions are dropped.
 * The link thread reports GZ_CONNECTION_DISCONNECTED if it had reported
 * connected or trying since the connection was enabled. */
gz_result gzDisableConnection(gz_context_handle context);

/* Stops the link thread. Waits at most `timeout_ms` (0: the default) for
 * handlers in flight; no handler is called afterwards. GZ_TIMED_OUT when a
 * handler did not return in time (the thread is left to finish on its own),
 * GZ_OBJECTS_ALIVE when handles of the context are still alive. Never blocks
 * past its time-out. `flags` must be 0. Not from a handler of the context. */
gz_result gzShutdownContext(gz_context_handle context, uint32_t timeout_ms, uint32_t flags);

/* Releases the context and clears *context. GZ_INVALID_CONTEXT_STATE when it
 * was not shut down, GZ_OBJECTS_ALIVE when its handles are still alive (the
 * context is released all the same). When a shutdown timed out, the link
 * thread frees the context once its handler returns; calls that a late
 * handler makes with the handle return GZ_INVALID_CONTEXT_STATE. */
gz_result gzReleaseContext(gz_context_handle* context);

/* ---- Registrations ----
 * Register: GZ_INVALID_ARGUMENT when `ticket` or `handler` is NULL or the
 * state path is empty or over 255 bytes; GZ_INVALID_CONTEXT_STATE after
 * shutdown.
 * Unregister: once it returns GZ_OK the handler is not running and is not
 * called again. When its call runs on the link thread right then (and the
 * caller is another thread), it waits up to GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS;
 * GZ_TIMED_OUT when the call did not return by then (the handler is still not
 * called again). A handler may unregister itself. GZ_NOT_FOUND for a ticket
 * that is not a live registration of that kind. */
gz_result gzRegisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                                  gz_connection_state_handler handler,
                                                  void* user_param);
gz_result gzUnregisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket ticket);

/* The handler gets the state bag (as the content of its asynchronous data)
 * each time a state at or below `state_path` changes, and once when the link
 * comes up. */
gz_result gzRegisterStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                        const char* state_path, gz_async_data_handler handler,
                                        void* user_param);
gz_result gzUnregisterStateChangedHandler(gz_context_handle context, gz_ticket ticket);

/* The handler gets every event of the context's interactors (as content). */
gz_result gzRegisterEventHandler(gz_context_handle context, gz_ticket* ticket,
                                 gz_async_data_handler handler, void* user_param);
gz_result gzUnregisterEventHandler(gz_context_handle context, gz_ticket ticket);

/* ---- Snapshots, interactors, behaviors ---- */

/* Creates the snapshot of the context's global interactor with the given id,
 * and the interactor in it. Two references out. */
gz_result gzCreateGlobalInteractorSnapshot(gz_context_handle context, const char* interactor_id,
                                           gz_handle* snapshot, gz_handle* interactor);

/* Adds a behavior of `type` to the interactor; one reference out. */
gz_result gzCreateInteractorBehavior(gz_handle interactor, gz_handle* behavior,
                                     gz_behavior_type type);

/* Adds a gaze-point data behavior to the interactor: its snapshot, once
 * committed, asks the engine for gaze points. */
gz_result gzCreateGazePointDataBehavior(gz_handle interactor,
                                        const gz_gaze_point_data_params* params);

/* Sends the snapshot to the engine. The completion handler (may be NULL)
 * runs on the link thread with the commit's result code, at most once; it is
 * dropped if the link is lost first. GZ_NOT_CONNECTED when the link is down
 * (the handler is then not called). */
gz_result gzCommitSnapshotAsync(gz_handle snapshot, gz_async_data_handler completion,
                                void* user_param);

/* Asks the engine for the states at or below `state_path`. The completion
 * handler (required) gets the state bag as content, at most once; it is
 * dropped if the link is lost first. GZ_NOT_CONNECTED when the link is down
 * (the handler is then not called). */
gz_result gzGetStateAsync(gz_context_handle context, const char* state_path,
                          gz_async_data_handler completion, void* user_param);

/* ---- Asynchronous data ---- */

/* The result code the engine gave the item (GZ_OK for notifications and
 * events). */
gz_result gzGetAsyncDataResultCode(gz_const_handle async_data, gz_result* result_code);

/* A new reference to the item's content: a state bag or an event.
 * GZ_NOT_FOUND when the item has none (a commit's completion). */
gz_result gzGetAsyncDataContent(gz_const_handle async_data, gz_handle* content);

/* ---- State bags ---- */

/* The integer at `state_path`. GZ_NOT_FOUND when the bag does not hold it,
 * GZ_INVALID_HANDLE when `state_bag` is no state bag. */
gz_result gzGetStateValueAsInteger(gz_handle state_bag, const char* state_path, int32_t* value);

/* ---- Events ---- */

/* A new reference to the event's behavior of `type`. GZ_NOT_FOUND when the
 * event has none, GZ_INVALID_HANDLE when `event` is no event. */
gz_result gzGetEventBehavior(gz_handle event, gz_handle* behavior, gz_behavior_type type);

/* Fills `params` from a gaze-point data behavior of an event. */
gz_result gzGetGazePointDataEventParams(gz_handle behavior,
                                        gz_gaze_point_data_event_params* params);

/* ---- Objects ---- */

/* Gives back one reference and clears *handle. Releasing an empty handle does
 * nothing and succeeds. GZ_INVALID_HANDLE for the asynchronous data handed to
 * a handler, which is the library's. A handle may outlive its context. */
gz_result gzReleaseObject(gz_handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* GAZEENGINE_GAZEENGINE_H */
