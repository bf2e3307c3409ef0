// The benchmark source: numbered points at a fixed rate (or as fast as the
// engine takes them), so a client at the far end of a relay can tell which
// point each line carries and when the engine let it go.
//
// Point n (from 1) is at X = n, Y = n mod 1080: the relay's line stays a real
// "GP x y" line and still names its point. When the run ends, the send time
// of every point (steady clock, nanoseconds, the same clock the client reads)
// is written to the file as little-endian 64-bit words, point 1 first.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "gazeengine/service/source.h"

namespace gazeengine::service {
namespace {

// Long enough for the relay to take its client's first command before the
// first point leaves.
constexpr auto kStartDelay = std::chrono::milliseconds(500);

class BenchSource final : public Source {
 public:
  BenchSource(unsigned rate_hz, std::uint64_t count, bool flood, std::string file)
      : rate_(rate_hz), count_(count), flood_(flood), file_(std::move(file)) {}

  void Run(Hub& hub) override {
    if (!hub.Wait(WaitKind::Commit, 0) || !hub.SleepUntil(Clock::now() + kStartDelay)) {
      return;
    }
    std::vector<std::uint64_t> sent(count_, 0);
    const Clock::time_point start = Clock::now();
    for (std::uint64_t n = 1; n <= count_; ++n) {
      if (!flood_) {
        const std::uint64_t i = n - 1;
        const auto offset = std::chrono::seconds(i / rate_) +
                            std::chrono::nanoseconds((i % rate_) * 1'000'000'000ULL / rate_);
        if (!hub.SleepUntil(start + offset)) {
          break;
        }
      }
      sent[n - 1] = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
      // Waits for the relay rather than being shed, so a flat-out run
      // measures what the relay forwards with nothing lost on the way in.
      hub.GazeUnshed(static_cast<double>(n), static_cast<double>(n % 1080));
    }
    Write(sent);
  }

 private:
  void Write(const std::vector<std::uint64_t>& sent) const {
    std::FILE* out = std::fopen(file_.c_str(), "wb");
    if (out == nullptr) {
      log::Error("cannot write the send times to %s: %s", file_.c_str(), std::strerror(errno));
      return;
    }
    std::vector<unsigned char> bytes(sent.size() * 8);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      for (std::size_t b = 0; b < 8; ++b) {
        bytes[i * 8 + b] = static_cast<unsigned char>(sent[i] >> (8 * b));
      }
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    const int write_error = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
      log::Error("cannot write the send times to %s: %s", file_.c_str(),
                 std::strerror(written ? errno : write_error));
    }
  }

  unsigned rate_;
  std::uint64_t count_;
  bool flood_;
  std::string file_;
};

}  // namespace

std::unique_ptr<Source> MakeBenchSource(unsigned rate_hz, std::uint64_t count, bool flood,
                                        const std::string& file) {
  return std::make_unique<BenchSource>(rate_hz, count, flood, file);
}

}  // namespace gazeengine::service
