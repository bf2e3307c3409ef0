#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace gazeengine::service::log {
namespace {

bool verbose_enabled = false;

void Print(const char* format, std::va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  // One fprintf per line, so lines of two threads never mix.
  std::fprintf(stderr, "gaze-engine: %s\n", line);
}

}  // namespace

void SetVerbose(bool verbose) { verbose_enabled = verbose; }
bool Verbose() { return verbose_enabled; }

void Error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

void Info(const char* format, ...) {
  if (!verbose_enabled) {
    return;
  }
  std::va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

}  // namespace gazeengine::service::log
