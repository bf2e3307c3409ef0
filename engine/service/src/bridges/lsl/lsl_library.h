#pragma once
// liblsl as a whole, for what the lsl source and the LSL outlet share: the
// version this engine carries, and how much liblsl itself says on stderr.

#include <string>

namespace gazeengine::service {

// "1.16" for the liblsl built in; empty when this engine has no LSL.
std::string LslLibraryVersion();

// Before the first other call into liblsl, which reads its configuration
// once: warnings and errors only, or (with `verbose`) all it says. A user's
// own liblsl configuration (LSLAPICFG, or an lsl_api.cfg where liblsl looks
// for one) is left to decide. Threads: main, before any liblsl thread exists.
void SetLslLogLevel(bool verbose);

}  // namespace gazeengine::service
