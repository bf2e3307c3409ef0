// Timed steps, one a line, for tests and demos. The steps are in
// docs/engine.md and in --help.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log.h"
#include "parse.h"
#include "gazeengine/service/source.h"
#include "gazeengine/states.h"

namespace gazeengine::service {
namespace {

struct SetStateStep {
  std::string path;
  std::int32_t value = 0;
};
struct GazeStep {
  double x = 0;
  double y = 0;
};
struct StreamStep {
  std::int64_t rate_hz = 0;
  std::int64_t count = 0;
  std::optional<GazeStep> at;  // without it the points walk along a diagonal
};
struct SleepStep {
  std::int64_t ms = 0;
};
struct WaitStep {
  WaitKind kind = WaitKind::Commit;
  int count = 0;
};
struct DisconnectStep {};
struct MalformedStep {};
struct StopStep {};

using Step = std::variant<SetStateStep, GazeStep, StreamStep, SleepStep, WaitStep, DisconnectStep,
                          MalformedStep, StopStep>;

// Empty `error` and no step: a blank or comment line.
std::optional<Step> ParseStep(std::string_view line, std::string& error) {
  const auto hash = line.find('#');
  const auto words = SplitWords(line.substr(0, hash));
  if (words.empty()) {
    return std::nullopt;
  }
  const std::string_view name = words[0];
  const auto arity = [&](std::size_t low, std::size_t high, const char* usage) {
    if (words.size() - 1 < low || words.size() - 1 > high) {
      error = std::string("expected '") + usage + "'";
      return false;
    }
    return true;
  };
  const auto number = [&](std::size_t i, const char* what, double& out) {
    if (!ParseNumber(words[i], out)) {
      error =
          std::string("expected a number for ") + what + ", found '" + std::string(words[i]) + "'";
      return false;
    }
    return true;
  };
  const auto integer = [&](std::size_t i, const char* what, std::int64_t low, std::int64_t high,
                           std::int64_t& out) {
    if (!ParseInteger(words[i], low, high, out)) {
      error = std::string("expected a whole number from ") + std::to_string(low) + " to " +
              std::to_string(high) + " for " + what + ", found '" + std::string(words[i]) + "'";
      return false;
    }
    return true;
  };

  if (name == "state") {
    SetStateStep s;
    std::int64_t value = 0;
    if (!arity(2, 2, "state PATH VALUE")) {
      return std::nullopt;
    }
    if (!ValidStatePath(words[1])) {
      error = "expected a state path such as " GZ_STATE_USER_PRESENCE ", found '" +
              std::string(words[1]) + "'";
      return std::nullopt;
    }
    if (!integer(2, "VALUE", INT32_MIN, INT32_MAX, value)) {
      return std::nullopt;
    }
    s.path = words[1];
    s.value = static_cast<std::int32_t>(value);
    return s;
  }
  if (name == "gaze") {
    GazeStep s;
    if (!arity(2, 2, "gaze X Y") || !number(1, "X", s.x) || !number(2, "Y", s.y)) {
      return std::nullopt;
    }
    return s;
  }
  if (name == "stream") {
    StreamStep s;
    if (!arity(2, 4, "stream RATE_HZ COUNT [X Y]") ||
        !integer(1, "RATE_HZ", 1, 1'000'000, s.rate_hz) ||
        !integer(2, "COUNT", 1, 1'000'000'000, s.count)) {
      return std::nullopt;
    }
    if (words.size() == 4) {
      error = "expected 'stream RATE_HZ COUNT [X Y]'";
      return std::nullopt;
    }
    if (words.size() == 5) {
      GazeStep at;
      if (!number(3, "X", at.x) || !number(4, "Y", at.y)) {
        return std::nullopt;
      }
      s.at = at;
    }
    return s;
  }
  if (name == "sleep") {
    SleepStep s;
    if (!arity(1, 1, "sleep MS") || !integer(1, "MS", 0, 86'400'000, s.ms)) {
      return std::nullopt;
    }
    return s;
  }
  if (name == "wait") {
    if (words.size() == 2 && words[1] == "commit") {
      return WaitStep{WaitKind::Commit, 0};
    }
    std::int64_t count = 0;
    if (words.size() == 3 && words[1] == "clients") {
      if (!integer(2, "N", 0, 10'000, count)) {
        return std::nullopt;
      }
      return WaitStep{WaitKind::Clients, static_cast<int>(count)};
    }
    error = "expected 'wait commit' or 'wait clients N'";
    return std::nullopt;
  }
  if (name == "disconnect" || name == "malformed" || name == "stop") {
    if (words.size() != 1) {
      error = "'" + std::string(name) + "' takes nothing after it";
      return std::nullopt;
    }
    if (name == "disconnect") {
      return DisconnectStep{};
    }
    if (name == "malformed") {
      return MalformedStep{};
    }
    return StopStep{};
  }
  error = "unknown step '" + std::string(name) +
          "' (expected state, gaze, stream, sleep, wait, disconnect, malformed or stop)";
  return std::nullopt;
}

// Lines of standard input as they arrive; gives up when the hub stops.
class LiveLines {
 public:
  explicit LiveLines(Hub& hub) : hub_(hub) {}

  // False at the end of input, when it cannot be read (Failed) or when
  // stopping.
  bool Next(std::string& line) {
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (ended_) {
        if (buffer_.empty()) {
          return false;
        }
        line.swap(buffer_);
        buffer_.clear();
        return true;
      }
      if (!Fill()) {
        return false;
      }
    }
  }

  bool Failed() const { return failed_; }

 private:
  // False when stopping or when the input cannot be read.
  bool Fill() {
    char chunk[4096];
    const long n = hub_.ReadInput(chunk, sizeof chunk);
    if (n == transport::kStopped) {
      return false;
    }
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) {
      ended_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return !hub_.Stopping();
  }

  Hub& hub_;
  std::string buffer_;
  bool ended_ = false;
  bool failed_ = false;
};

// Runs one step. False when the script should end here (stop, or the hub stopped).
bool Perform(const Step& step, Hub& hub) {
  return std::visit(
      [&](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SetStateStep>) {
          hub.SetState(s.path, s.value);
        } else if constexpr (std::is_same_v<T, GazeStep>) {
          hub.Gaze(s.x, s.y);
        } else if constexpr (std::is_same_v<T, StreamStep>) {
          const Clock::time_point start = Clock::now();
          for (std::int64_t i = 0; i < s.count; ++i) {
            const auto offset = std::chrono::nanoseconds(i * 1'000'000'000LL / s.rate_hz);
            if (!hub.SleepUntil(start + offset)) {
              return false;
            }
            if (s.at) {
              hub.Gaze(s.at->x, s.at->y);
            } else {
              hub.Gaze(static_cast<double>(i % 1920), static_cast<double>(i % 1080));
            }
          }
        } else if constexpr (std::is_same_v<T, SleepStep>) {
          return hub.SleepUntil(Clock::now() + std::chrono::milliseconds(s.ms));
        } else if constexpr (std::is_same_v<T, WaitStep>) {
          return hub.Wait(s.kind, s.count);
        } else if constexpr (std::is_same_v<T, DisconnectStep>) {
          hub.DisconnectClients();
        } else if constexpr (std::is_same_v<T, MalformedStep>) {
          hub.SendMalformed();
        } else {
          hub.Finish(0);
          return false;
        }
        return !hub.Stopping();
      },
      step);
}

class FileScript final : public Source {
 public:
  explicit FileScript(std::vector<Step> steps) : steps_(std::move(steps)) {}
  void Run(Hub& hub) override {
    for (const Step& step : steps_) {
      if (!Perform(step, hub)) {
        return;
      }
    }
    // After the last step the engine goes on serving until it is stopped.
  }

 private:
  std::vector<Step> steps_;
};

class LiveScript final : public Source {
 public:
  void Run(Hub& hub) override {
    LiveLines lines(hub);
    std::string line;
    long number = 0;
    while (lines.Next(line)) {
      ++number;
      std::string error;
      const auto step = ParseStep(line, error);
      if (!error.empty()) {
        log::Error("stdin:%ld: %s", number, error.c_str());
        hub.Finish(kBadInputStatus);
        return;
      }
      if (step && !Perform(*step, hub)) {
        return;
      }
    }
    if (hub.Stopping()) {
      return;
    }
    // A script cut short by a read failure is no success.
    if (lines.Failed()) {
      log::Error("cannot read the script from standard input");
      hub.Finish(1);
      return;
    }
    // The end of input ends the engine, so it never outlives what drives it.
    hub.Finish(0);
  }
};

}  // namespace

std::unique_ptr<Source> LoadScriptSource(const std::string& file, std::string* error) {
  if (file == "-") {
    return std::make_unique<LiveScript>();
  }
  std::ifstream in(file);
  if (!in) {
    *error = "cannot open " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  return ReadScriptSource(in, file, error);
}

std::unique_ptr<Source> ReadScriptSource(std::istream& in, const std::string& file,
                                         std::string* error) {
  std::vector<Step> steps;
  std::string line;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string problem;
    auto step = ParseStep(line, problem);
    if (!problem.empty()) {
      *error = file + ":" + std::to_string(number) + ": " + problem;
      return nullptr;
    }
    if (step) {
      steps.push_back(std::move(*step));
    }
  }
  return std::make_unique<FileScript>(std::move(steps));
}

}  // namespace gazeengine::service
