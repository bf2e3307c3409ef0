// Built into gaze-engine by the AddressSanitizer build only (CMake adds it).
// liblsl's outlet keeps its I/O context and servers alive through shared
// pointers that its in-flight recorder sessions also hold; when the engine
// ends while a recorder is still connected, those sessions can outlive the
// outlet's destructor and the leak check at exit sees what they hold. That
// is liblsl's own shutdown, not memory the engine loses while it runs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:lsl::stream_outlet_impl::stream_outlet_impl\n";
}
