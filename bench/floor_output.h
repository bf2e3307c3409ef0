#pragma once
// What every bare reader of a bridge's transport writes, so the harness reads
// them all as it reads gazerelay-bench client: "subscribed" once it listens,
// "first" at the first point, "done" at the last (or after a silence); then,
// after a line on standard input, the (point, CLOCK_MONOTONIC ns) pairs as
// little-endian 64-bit words.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace floor_output {

inline std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Little-endian 64-bit words: the pairs, or a peer's send times.
inline bool WriteWords(const std::vector<std::uint64_t>& words, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<unsigned char> bytes(words.size() * 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[i * 8 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    }
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

// Collects the points as they are decoded and says "first" at the first.
class Points {
 public:
  explicit Points(std::uint64_t count) { pairs_.reserve(static_cast<std::size_t>(count) * 2); }

  void Add(std::uint64_t point, std::uint64_t at_ns) {
    if (pairs_.empty()) std::cout << "first" << std::endl;
    pairs_.push_back(point);
    pairs_.push_back(at_ns);
  }

  // "done", then the pairs once the harness has read what it needs (its CPU
  // sample) and says so.
  int Finish(const std::string& out_path) const {
    std::cout << "done" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return WriteWords(pairs_, out_path) ? 0 : 1;
  }

 private:
  std::vector<std::uint64_t> pairs_;
};

}  // namespace floor_output
