#include <windows.h>

#include "platform/system.h"

namespace platform {

void SleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

void LetFileSizeLimitFailWrites() {}

}  // namespace platform
