#pragma once

namespace platform {

void SleepMilliseconds(unsigned milliseconds);

}  // namespace platform
