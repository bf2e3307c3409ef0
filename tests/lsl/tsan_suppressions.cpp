// Built into the LSL test programs by the ThreadSanitizer build only (CMake
// adds it). They play a tracker's app and a recorder with liblsl, and liblsl
// races with itself when an outlet closes while an inlet is connected: the
// closing outlet's I/O thread closes the inlets' sockets while their sender
// threads may be starting a write, and the outlet frees its sample factory
// while a sender thread still reads it. Both are inside liblsl as the outlet
// goes, which the apps' "close" step does on purpose.
extern "C" const char* __tsan_default_suppressions() {
  return "race:lsl::tcp_server::close_inflight_sessions\n"
         "race:lsl::client_session::transfer_samples_thread\n"
         "race:lsl::factory::~factory\n";
}
