// Built into gaze-engine by the ThreadSanitizer build only (CMake adds it).
// libzmq is not instrumented, so ThreadSanitizer cannot see the atomics with
// which libzmq's I/O thread hands a received frame over to the socket's user:
// the pupil bridge reading a frame shows as a race with the I/O thread's recv
// into it. What libzmq synchronises inside itself is left to libzmq.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }
