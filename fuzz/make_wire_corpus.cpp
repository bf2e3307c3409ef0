// Writes one file per seed frame into the directory given as the argument:
//   make_wire_corpus fuzz/corpus/wire_decode
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gazeengine/wire.h"

int main(int argc, char** argv) {
  namespace wire = gazeengine::wire;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::vector<std::pair<const char*, wire::Message>> seeds = {
      {"hello", wire::Hello{wire::kWireVersion, "gaze-engine 0.1"}},
      {"subscribe", wire::SubscribeState{"userPresence"}},
      {"unsubscribe", wire::UnsubscribeState{"status.gazeTracking"}},
      {"commit", wire::CommitSnapshot{1, "global", {2, 1}, 2}},
      {"get_state", wire::GetState{2, "eyeTracking"}},
      {"state_changed", wire::StateChanged{{{"userPresence", 1}, {"status.gazeTracking", 0}}}},
      {"state_reply", wire::StateReply{2, 2, {{"eyeTracking.state", 5}}}},
      {"commit_reply", wire::CommitReply{1, 2}},
      {"gaze_point", wire::GazePoint{16.5, 1, 960.0, 540.0}},
      {"heartbeat", wire::Heartbeat{}},
      {"hello_old_version", wire::Hello{wire::kOldestWireVersion, "gazeengine client"}},
  };
  std::string stream;
  for (const auto& [name, message] : seeds) {
    std::string frame;
    if (!wire::Encode(message, frame)) return 1;
    stream += frame;
    std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << frame;
  }
  // A connection's worth of frames back to back, as the link thread sees them.
  std::ofstream(std::string(argv[1]) + "/stream", std::ios::binary) << stream;
  return 0;
}
