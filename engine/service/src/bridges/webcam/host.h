#pragma once
// What the webcam source asks of the desktop: where the engine's program
// lies (the page is installed beside it), the user's browser, and the
// system's random source. One file
// per platform (posix/, windows/).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace gazeengine::service::webcam {

// The directory of the running gaze-engine; empty when the system does not say.
std::filesystem::path ProgramDirectory();

// Asks the desktop to open `url` in the user's browser, without a shell and
// without waiting for the browser. False with `why` when it cannot be asked.
bool OpenInBrowser(const std::string& url, std::string& why);

// Fills `out` from the system's cryptographic random source. False with
// `why` when the system gives none.
bool RandomBytes(std::span<std::uint8_t> out, std::string& why);

}  // namespace gazeengine::service::webcam
