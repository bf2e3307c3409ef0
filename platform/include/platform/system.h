#pragma once

namespace platform {

void SleepMilliseconds(unsigned milliseconds);

// Makes a write past the process's file size limit fail with an error
// (EFBIG) that the writer reports, instead of ending the process silently
// with a file cut anywhere. POSIX: SIGXFSZ is ignored; Windows has no such
// limit.
void LetFileSizeLimitFailWrites();

}  // namespace platform
