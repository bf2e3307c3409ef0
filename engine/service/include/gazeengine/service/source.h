#pragma once
// Gaze sources. Each runs on its own thread and speaks to the engine only
// through the Hub; Run returns when the source is done or the hub stops.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "gazeengine/service/hub.h"

namespace gazeengine::service {

class Source {
 public:
  virtual ~Source() = default;
  virtual void Run(Hub& hub) = 0;
};

// Fixations, saccades, a user who comes and goes; the same seed gives the
// same points and states, sample for sample.
std::unique_ptr<Source> MakeSyntheticSource(unsigned rate_hz, std::uint64_t seed);

// Reads and checks the whole recording first. On bad input nullptr, and
// `error` says where: "F.csv:17: expected a number in column x".
std::unique_ptr<Source> LoadReplaySource(const std::string& file, std::string* error);

// A script file is read and checked whole first; "-" reads standard input
// live, one step at a time, and a bad line there ends the engine with
// status 2. `error` as for the replay.
std::unique_ptr<Source> LoadScriptSource(const std::string& file, std::string* error);

// The same readers over text already open, `file` naming it in errors. Nothing
// runs until the source's Run; fuzzers and tests check text with these.
std::unique_ptr<Source> ReadReplaySource(std::istream& in, const std::string& file,
                                         std::string* error);
std::unique_ptr<Source> ReadScriptSource(std::istream& in, const std::string& file,
                                         std::string* error);

// Numbered points for measuring a relay: `count` of them paced at `rate_hz`
// (or back to back when `flood`), starting once a client asks for gaze
// points; their send times go to `file` at the end.
std::unique_ptr<Source> MakeBenchSource(unsigned rate_hz, std::uint64_t count, bool flood,
                                        const std::string& file);

// Exit status of the engine when a live script turns out bad.
inline constexpr int kBadInputStatus = 2;

}  // namespace gazeengine::service
