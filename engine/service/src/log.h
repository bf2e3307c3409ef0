#pragma once
// Diagnostics on standard error, one whole line per call, "gaze-engine: "
// first. Quiet by default: Info prints only with --verbose.
// Threads: any; SetVerbose only before the source thread starts.

namespace gazeengine::service::log {

void SetVerbose(bool verbose);
bool Verbose();

[[gnu::format(printf, 1, 2)]] void Error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void Info(const char* format, ...);

}  // namespace gazeengine::service::log
