/*
 * The engine's states: their paths, the values that carry a meaning, and the
 * rule that says which states a subscription or a query covers. The library
 * and the engine both use these, so neither spells a path of its own.
 *
 * A state is a 32-bit integer at a dotted path. The engine may hold paths
 * other than these; a reader looks a state up by its full path.
 */
#ifndef GAZEENGINE_STATES_H
#define GAZEENGINE_STATES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Paths ---- */

/* The eye tracker as a whole: the path to query for everything below it. */
#define GZ_STATE_EYE_TRACKING "eyeTracking"
/* What the eye tracker is doing: GZ_EYE_TRACKING_STATE_... */
#define GZ_STATE_EYE_TRACKING_STATE "eyeTracking.state"
/* Whether someone is in front of the screen: GZ_USER_PRESENCE_... */
#define GZ_STATE_USER_PRESENCE "userPresence"
/* Whether the eyes are being followed: GZ_GAZE_TRACKING_... */
#define GZ_STATE_GAZE_TRACKING "status.gazeTracking"

/* ---- Values ---- */

enum {
  /* Any other value means not tracking; the value is a code that says why. */
  GZ_EYE_TRACKING_STATE_TRACKING = 5
};

enum {
  GZ_USER_PRESENCE_PRESENT = 1,
  GZ_USER_PRESENCE_AWAY = 2,
  GZ_USER_PRESENCE_UNKNOWN = 3 /* the engine cannot tell: nothing to report */
};

enum { GZ_GAZE_TRACKING_TRACKED = 1, GZ_GAZE_TRACKING_NOT_TRACKED = 2 };

/* ---- Which paths a path covers ---- */

/* 1 when a subscription to, or a query of, `prefix` covers the state at
 * `path`, else 0: the same path, or one below it at a dot ("status" covers
 * "status.gazeTracking", not "statusX"). 0 when either is NULL. Pure: any
 * thread. */
static inline int32_t gzStatePathCovers(const char* prefix, const char* path) {
  if (prefix == NULL || path == NULL) return 0;
  /* The empty prefix is the root above every path, so one query can fetch all states. */
  if (*prefix == '\0') return 1;
  for (; *prefix != '\0'; ++prefix, ++path) {
    if (*prefix != *path) return 0;
  }
  return *path == '\0' || *path == '.';
}

#ifdef __cplusplus
}
#endif

#endif /* GAZEENGINE_STATES_H */
