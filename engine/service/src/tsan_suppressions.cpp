// Built into gaze-engine by the ThreadSanitizer build only (CMake adds it).
// libzmq is not instrumented, so ThreadSanitizer cannot see the atomics with
// which libzmq's I/O thread hands a received frame over to the socket's user:
// the pupil bridge reading a frame shows as a race with the I/O thread's recv
// into it. What libzmq synchronises inside itself is left to libzmq.
// libX11 is not instrumented either: once its display connection is lost the
// mouse source lets Xlib unwind the call it was in, and Xlib releases its own
// display lock on the way out in a way ThreadSanitizer takes for an unlock of a
// mutex it never saw locked.
// liblsl, closing an outlet whose recorders are still connected, closes their
// sockets on its I/O thread while their sender threads may still be starting
// a write on them (woken by the outlet's own closing sample), and frees its
// sample factory while a sender thread may still read it: races inside
// liblsl as the outlet goes, which --lsl-outlet meets at every stop with a
// recorder connected.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "mutex:libX11.so\n"
         "race:lsl::tcp_server::close_inflight_sessions\n"
         "race:lsl::client_session::transfer_samples_thread\n"
         "race:lsl::factory::~factory\n";
}
