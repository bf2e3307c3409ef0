/*
 * The Gaze Engine client library: a C interface over opaque, counted handles.
 *
 * Results: every call returns a gz_result; GZ_OK (2) is success. Outputs are
 * written through pointers, and only on success unless a function says so.
 * Each function below lists the codes it returns. When several arguments are
 * wrong, the handle is judged first (GZ_INVALID_HANDLE), then the other
 * arguments (GZ_INVALID_ARGUMENT), then the state of the library or context.
 * Where a function allocates, it can also return GZ_OUT_OF_MEMORY; any call
 * can return GZ_INTERNAL_ERROR when something fails that the library did not
 * foresee, and that code is listed only where a known failure maps to it.
 *
 * Threads: the library runs one link thread per context. It connects to the
 * engine, follows the connection, and calls every registered handler and every
 * completion handler on that thread, one call at a time, never while holding a
 * library lock. Any thread may call any function, and handlers may call back
 * into the library, except that a handler may not shut down or release its own
 * context (GZ_INVALID_CONTEXT_STATE). A handle may be used by several threads
 * at once, but not after it has been released.
 *
 * Ownership: a function that hands out a handle gives the caller one
 * reference, which the caller gives back with gzReleaseObject (it takes the
 * handle's address and clears it); a context is given back with
 * gzShutdownContext, then gzReleaseContext. The asynchronous data passed to a
 * handler belongs to the library and is valid only during that call; what a
 * handler takes out of it (its content) is the handler's to release, and may
 * be kept past the call.
 *
 * Endpoint: the engine listens on one fixed per-user endpoint; the environment
 * variable GAZE_ENGINE_ENDPOINT moves it (a socket path on POSIX,
 * "127.0.0.1:PORT" on Windows). The library prints nothing.
 */
#ifndef GAZEENGINE_GAZEENGINE_H
#define GAZEENGINE_GAZEENGINE_H

#include <stdint.h>

#include "gazeengine/states.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes: one list, also the source of gzResultName. ---- */
#define GZ_RESULTS(X)                                                                \
  X(GZ_OK, 2, "success")                                                             \
  X(GZ_SYSTEM_NOT_INITIALIZED, 3, "the library is not initialized")                  \
  X(GZ_SYSTEM_ALREADY_INITIALIZED, 4, "the library is already initialized")          \
  X(GZ_INVALID_ARGUMENT, 5, "an argument is missing or out of range")                \
  X(GZ_INVALID_HANDLE, 6, "the handle is empty, released, or of the wrong kind")     \
  X(GZ_NOT_FOUND, 7, "the item is not there (state path, behavior, content)")        \
  X(GZ_NOT_CONNECTED, 8, "the context has no connection to the engine")              \
  X(GZ_INVALID_CONTEXT_STATE, 9, "the context cannot do that now (shut down, busy)") \
  X(GZ_OBJECTS_ALIVE, 10, "handles of the context are still alive")                  \
  X(GZ_TIMED_OUT, 11, "a handler did not return within the time-out")                \
  X(GZ_OUT_OF_MEMORY, 12, "memory ran out")                                          \
  X(GZ_INTERNAL_ERROR, 13, "an unexpected failure inside the library")               \
  X(GZ_INVALID_ENDPOINT, 14, "the engine endpoint (GAZE_ENGINE_ENDPOINT) names no usable socket")

typedef int32_t gz_result;
enum {
#define GZ_RESULT_ENUM(name, value, text) name = value,
  GZ_RESULTS(GZ_RESULT_ENUM)
#undef GZ_RESULT_ENUM
};

/* A short English description of `result` (a static string, never NULL; an
 * unknown code gets a text that says so). Any thread. */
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

/* ---- Handler types ----
 * Every handler runs on the link thread of the context it was given to, with
 * the user_param it was registered with, one call at a time. */
typedef void (*gz_connection_state_handler)(gz_connection_state state, void* user_param);
/* State notifications, events and completion of asynchronous calls. */
typedef void (*gz_async_data_handler)(gz_const_handle async_data, void* user_param);

/* ---- Library ---- */

/* Looks for the engine: whether it is installed (its program beside the
 * running program or on PATH) and whether its endpoint answers (a connect
 * attempt of at most a short time, which the call waits for). Needs no
 * initialized library. Any thread.
 * Returns:
 *   GZ_OK                *availability is GZ_AVAILABILITY_...
 *   GZ_INVALID_ARGUMENT  `availability` is NULL
 *   GZ_OUT_OF_MEMORY */
gz_result gzGetEngineAvailability(gz_availability* availability);

/* Initializes the library. Pass 0 for every argument (defaults); the
 * arguments are reserved for later versions. Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_ARGUMENT            an argument is not 0
 *   GZ_SYSTEM_ALREADY_INITIALIZED  a second call before gzUninitializeLibrary */
gz_result gzInitializeLibrary(uint32_t api_version, void* reserved_logging,
                              void* reserved_threading, void* reserved_scheduling,
                              void* reserved_memory);

/* Uninitializes the library. Object handles that outlive their context do
 * not hold it up. Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_SYSTEM_NOT_INITIALIZED  the library was not initialized
 *   GZ_OBJECTS_ALIVE           contexts were not released (the library stays
 *                              initialized) */
gz_result gzUninitializeLibrary(void);

/* ---- Contexts ---- */

/* Creates a context, not yet connected, for the engine endpoint in force now
 * (GAZE_ENGINE_ENDPOINT is read here, never later). `reserved` must be 0.
 * Hands out: *context, the caller's; end it with gzShutdownContext, then
 * gzReleaseContext. Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_ARGUMENT        `context` is NULL or `reserved` is not 0
 *   GZ_SYSTEM_NOT_INITIALIZED  the library is not initialized
 *   GZ_INVALID_ENDPOINT        the endpoint can name no socket (on POSIX a
 *                              path too long for a socket address; on Windows
 *                              anything but 127.0.0.1:PORT)
 *   GZ_INTERNAL_ERROR          the system refused the wake-up channel a
 *                              context needs
 *   GZ_OUT_OF_MEMORY */
gz_result gzCreateContext(gz_context_handle* context, uint32_t reserved);

/* Starts the link: the first call starts the context's link thread, and from
 * here on that thread connects and reconnects (with back-off) for as long as
 * the connection is enabled, and reports each change of the connection state.
 * Enabling an enabled connection changes nothing. Any thread, handlers
 * included.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_CONTEXT_STATE   the context is being or has been shut down
 *   GZ_INTERNAL_ERROR          the system refused the link thread
 *   GZ_OUT_OF_MEMORY */
gz_result gzEnableConnection(gz_context_handle context);

/* Stops the link: closes the connection and stops retrying. Requests made
 * from here on return GZ_NOT_CONNECTED, and pending completions are dropped.
 * The link thread reports GZ_CONNECTION_DISCONNECTED if it had reported
 * connected or trying since the connection was enabled. Any thread, handlers
 * included.
 * Returns:
 *   GZ_OK                      also when the connection was not enabled
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_CONTEXT_STATE   the context is being or has been shut down */
gz_result gzDisableConnection(gz_context_handle context);

/* Stops the link thread for good. Waits at most `timeout_ms` (0: the
 * default, GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS) for the handler in flight; no
 * handler is called afterwards. From then on the calls that start something
 * on the context (enable, disable, register, create a snapshot, commit or
 * query) return GZ_INVALID_CONTEXT_STATE; unregistering, shutting down again
 * and gzReleaseContext still work.
 * Never blocks past its time-out, unless another thread's shutdown of the
 * same context is still waiting. `flags` must be 0. Shutting down again
 * waits again for a thread that timed out before. Any thread but the
 * context's own link thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_ARGUMENT        `flags` is not 0
 *   GZ_INVALID_CONTEXT_STATE   called from a handler of this context (nothing
 *                              is stopped)
 *   GZ_TIMED_OUT               a handler did not return in time; the thread is
 *                              left to finish on its own and calls no other
 *                              handler
 *   GZ_OBJECTS_ALIVE           stopped, but handles the context handed out are
 *                              still alive */
gz_result gzShutdownContext(gz_context_handle context, uint32_t timeout_ms, uint32_t flags);

/* Releases a context that was shut down, and clears *context. When a
 * shutdown timed out, the link thread frees the context once its handler
 * returns; calls that the late handler makes with the handle return
 * GZ_INVALID_CONTEXT_STATE (unregistering returns what it always does). No
 * other thread may use the handle once this call begins. Any thread but the
 * context's own link thread.
 * Returns:
 *   GZ_OK                      released, *context is NULL
 *   GZ_INVALID_ARGUMENT        `context` is NULL
 *   GZ_INVALID_HANDLE          *context is NULL
 *   GZ_INVALID_CONTEXT_STATE   not shut down yet, or called from a handler of
 *                              this context (nothing released, *context kept)
 *   GZ_OBJECTS_ALIVE           handles the context handed out are still alive;
 *                              the context is released and *context cleared
 *                              all the same, and those handles stay valid */
gz_result gzReleaseContext(gz_context_handle* context);

/* ---- Registrations ----
 * A handler runs on the link thread with `user_param`. Registering hands out
 * *ticket, which the caller gives back by unregistering (or with the context).
 * Any thread, handlers included; a handler may unregister itself.
 *
 * Register returns:
 *   GZ_OK                      *ticket identifies the registration
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_ARGUMENT        `ticket` or `handler` is NULL, or (states) the
 *                              state path is NULL, empty or over 255 bytes
 *   GZ_INVALID_CONTEXT_STATE   the context is being or has been shut down
 *   GZ_OUT_OF_MEMORY
 *
 * Unregister: once it returns GZ_OK the handler is not running and is not
 * called again. When its call runs on the link thread right then (and the
 * caller is another thread), it waits up to GZ_DEFAULT_SHUTDOWN_TIMEOUT_MS.
 * It works before and after shutdown. Unregister returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_NOT_FOUND               `ticket` is no live registration of that kind
 *   GZ_TIMED_OUT               the running call did not return in time; the
 *                              registration is gone all the same and the
 *                              handler is not called again
 *   GZ_OUT_OF_MEMORY           (states only) */
gz_result gzRegisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                                  gz_connection_state_handler handler,
                                                  void* user_param);
gz_result gzUnregisterConnectionStateChangedHandler(gz_context_handle context, gz_ticket ticket);

/* The handler gets the states at or below `state_path` (gzStatePathCovers)
 * as a state bag, the content of its asynchronous data: each time one of
 * them changes, and once each time the link comes up. */
gz_result gzRegisterStateChangedHandler(gz_context_handle context, gz_ticket* ticket,
                                        const char* state_path, gz_async_data_handler handler,
                                        void* user_param);
gz_result gzUnregisterStateChangedHandler(gz_context_handle context, gz_ticket ticket);

/* The handler gets every event of the context's interactors (as content). */
gz_result gzRegisterEventHandler(gz_context_handle context, gz_ticket* ticket,
                                 gz_async_data_handler handler, void* user_param);
gz_result gzUnregisterEventHandler(gz_context_handle context, gz_ticket ticket);

/* ---- Snapshots, interactors, behaviors ---- */

/* Creates the snapshot of the context's global interactor with the given id
 * (up to 255 bytes; may be empty), and the interactor in it. Hands out:
 * *snapshot and *interactor, one reference each, the caller's to release;
 * the snapshot keeps its interactor, so the interactor's handle may be
 * released as soon as its behaviors are made. Any thread, handlers included.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_ARGUMENT        `interactor_id` is NULL or over 255 bytes;
 *                              `snapshot` or `interactor` is NULL, or both
 *                              point to the same place
 *   GZ_INVALID_CONTEXT_STATE   the context is being or has been shut down
 *   GZ_OUT_OF_MEMORY */
gz_result gzCreateGlobalInteractorSnapshot(gz_context_handle context, const char* interactor_id,
                                           gz_handle* snapshot, gz_handle* interactor);

/* Adds a behavior of `type` to the interactor (once; a second one of the
 * same type adds nothing). A gaze-point data behavior asks for lightly
 * filtered points unless gzCreateGazePointDataBehavior says otherwise.
 * Hands out: *behavior, the caller's to release; releasing it leaves the
 * behavior on the interactor. Any thread, handlers included.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `interactor` is no interactor
 *   GZ_INVALID_ARGUMENT        `behavior` is NULL or `type` is no
 *                              GZ_BEHAVIOR_...
 *   GZ_OUT_OF_MEMORY */
gz_result gzCreateInteractorBehavior(gz_handle interactor, gz_handle* behavior,
                                     gz_behavior_type type);

/* Adds a gaze-point data behavior to the interactor, or sets the mode of the
 * one it has: its snapshot, once committed, asks the engine for gaze points.
 * Hands out nothing. Any thread, handlers included.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `interactor` is no interactor
 *   GZ_INVALID_ARGUMENT        `params` is NULL or its data_mode is no
 *                              GZ_GAZE_POINT_DATA_...
 *   GZ_OUT_OF_MEMORY */
gz_result gzCreateGazePointDataBehavior(gz_handle interactor,
                                        const gz_gaze_point_data_params* params);

/* Sends the snapshot, as its interactor stands now, to the engine. The
 * completion handler (may be NULL) runs on the link thread with the commit's
 * result code and no content, at most once; it is dropped if the link is
 * lost first. Any thread, handlers included.
 * Returns:
 *   GZ_OK                      sent
 *   GZ_INVALID_HANDLE          `snapshot` is no snapshot
 *   GZ_INVALID_CONTEXT_STATE   its context is being or has been shut down, or
 *                              was released
 *   GZ_NOT_CONNECTED           the link is down (the handler is not called)
 *   GZ_OUT_OF_MEMORY */
gz_result gzCommitSnapshotAsync(gz_handle snapshot, gz_async_data_handler completion,
                                void* user_param);

/* Asks the engine for the states at or below `state_path`
 * (gzStatePathCovers). The completion handler (required) runs on the link
 * thread, at most once, with the engine's result code (GZ_NOT_FOUND when no
 * state is there) and the state bag as content; it is dropped if the link is
 * lost first. Any thread, handlers included.
 * Returns:
 *   GZ_OK                      sent
 *   GZ_INVALID_HANDLE          `context` is NULL
 *   GZ_INVALID_ARGUMENT        `state_path` is NULL, empty or over 255 bytes,
 *                              or `completion` is NULL
 *   GZ_INVALID_CONTEXT_STATE   the context is being or has been shut down
 *   GZ_NOT_CONNECTED           the link is down (the handler is not called)
 *   GZ_OUT_OF_MEMORY */
gz_result gzGetStateAsync(gz_context_handle context, const char* state_path,
                          gz_async_data_handler completion, void* user_param);

/* ---- Asynchronous data ----
 * Valid only inside the handler it was passed to. */

/* The result code the engine gave the item (GZ_OK for notifications and
 * events).
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `async_data` is no asynchronous data
 *   GZ_INVALID_ARGUMENT        `result_code` is NULL */
gz_result gzGetAsyncDataResultCode(gz_const_handle async_data, gz_result* result_code);

/* The item's content: a state bag or an event. Hands out: *content, a new
 * reference, the caller's to release; it may outlive the handler call and
 * the context.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `async_data` is no asynchronous data
 *   GZ_INVALID_ARGUMENT        `content` is NULL
 *   GZ_NOT_FOUND               the item has none (a commit's completion) */
gz_result gzGetAsyncDataContent(gz_const_handle async_data, gz_handle* content);

/* ---- State bags ---- */

/* The integer at exactly `state_path` (a bag holds full paths; a prefix
 * finds nothing). Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `state_bag` is no state bag
 *   GZ_INVALID_ARGUMENT        `state_path` or `value` is NULL
 *   GZ_NOT_FOUND               the bag does not hold that path */
gz_result gzGetStateValueAsInteger(gz_handle state_bag, const char* state_path, int32_t* value);

/* ---- Events ---- */

/* The event's behavior of `type`. Hands out: *behavior, a new reference, the
 * caller's to release. Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `event` is no event
 *   GZ_INVALID_ARGUMENT        `behavior` is NULL or `type` is no
 *                              GZ_BEHAVIOR_...
 *   GZ_NOT_FOUND               the event has no behavior of that type */
gz_result gzGetEventBehavior(gz_handle event, gz_handle* behavior, gz_behavior_type type);

/* Fills `params` from the gaze-point data behavior of an event (an
 * interactor's behavior carries no point). Any thread.
 * Returns:
 *   GZ_OK
 *   GZ_INVALID_HANDLE          `behavior` is no event's gaze-point behavior
 *   GZ_INVALID_ARGUMENT        `params` is NULL */
gz_result gzGetGazePointDataEventParams(gz_handle behavior,
                                        gz_gaze_point_data_event_params* params);

/* ---- Objects ---- */

/* Gives back the caller's reference to any object handle and clears
 * *handle. A handle may outlive its context. Any thread, handlers included.
 * Returns:
 *   GZ_OK                      also for an empty handle, which is left empty
 *   GZ_INVALID_ARGUMENT        `handle` is NULL
 *   GZ_INVALID_HANDLE          *handle is the asynchronous data handed to a
 *                              handler, which is the library's (kept as is) */
gz_result gzReleaseObject(gz_handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* GAZEENGINE_GAZEENGINE_H */
