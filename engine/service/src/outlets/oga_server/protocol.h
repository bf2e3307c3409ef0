#pragma once
// The Open Gaze API as gaze-engine serves it: the client's request lines, one
// client's session (what it has switched on, its calibration), and the REC
// and CAL lines the server sends. No sockets here.
//
// A client sends one element a line, ending in CR LF (a bare LF is taken
// too):
//     <SET ID="ENABLE_SEND_DATA" STATE="1" />
//     <GET ID="SCREEN_SIZE" />
// The server answers a SET with the client's own line, SET turned into ACK
// (clients wait for exactly that line), a GET with the current value, and a
// request it does not know with <NACK ID="..." />. Every value the server
// writes is free of spaces, '=' and quotes: clients split on them.
//
// Threads: a reader and a session belong to one client, under the server's
// lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gazeengine::service::oga_server {

// A request line longer than this is no request: it is skipped up to its end.
inline constexpr std::size_t kMaxRequestBytes = 4096;
// The ticks of TIME_TICK per second (GET TIME_TICK_FREQUENCY): 100 ns.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

struct Request {
  enum class Verb { Get, Set };
  Verb verb = Verb::Get;
  std::string line;  // as the client sent it, without the line end
  // In the client's order; ID is among them.
  std::vector<std::pair<std::string, std::string>> attributes;

  const std::string* Find(std::string_view name) const;
  std::string_view id() const;
};

class RequestReader {
 public:
  enum class Result { Request, Bad, NeedMore };

  // Adds bytes as they arrive.
  void Feed(std::string_view bytes);
  // The next line: a request, a bad line (`why` says why; a fixed text, so
  // the server can log each cause once), or the end of what was fed.
  Result Next(Request& request, const char*& why);

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool skipping_long_line_ = false;
};

// The data groups a client may switch on with ENABLE_SEND_<name>, in the
// order their fields appear in a REC.
enum class Group : std::uint8_t {
  Counter,
  Time,
  TimeTick,
  PogFix,
  PogLeft,
  PogRight,
  PogBest,
  PupilLeft,
  PupilRight,
  Cursor,
  UserData,
  kCount,
};
using Groups = std::array<bool, static_cast<std::size_t>(Group::kCount)>;

// One gaze point as every client's REC reports it; a client's enabled
// groups pick the fields.
struct Sample {
  std::uint64_t counter = 0;  // CNT: one more per point the engine published
  double time_s = 0;          // TIME: since the server started
  std::int64_t tick = 0;      // TIME_TICK, at kTicksPerSecond
  double x = 0;               // fractions of the screen from its top left
  double y = 0;
  bool valid = false;  // gaze tracked and the user not reported away
  struct Fixation {
    double x = 0, y = 0, start_s = 0, duration_s = 0;
    std::uint64_t id = 0;
    bool valid = false;
  } fixation;
  std::optional<std::pair<double, double>> cursor;  // fractions, when the gaze is the pointer
  std::string_view user;                            // already free of spaces, '=' and quotes
};

// `<REC ... />` CR LF with the fields of `groups`; "<REC />" CR LF with none.
std::string FormatRecord(const Groups& groups, const Sample& sample);

// A USER_DATA value as a REC carries it: every character that a client
// splitting on spaces, '=' or quotes, or an XML reader, would stumble over
// becomes '_'.
std::string UserField(std::string_view value);

// What the server is, for the GETs that ask.
struct ServerFacts {
  int screen_x = 0;  // where the screen lies on the desktop (a monitor's offset)
  int screen_y = 0;
  unsigned screen_width = 1920;
  unsigned screen_height = 1080;
  std::string product_id = "gaze-engine";
  std::string serial_id = "0";
};

// A USER_DATA marker a client set: the value, and for how many records it
// lasts (0: until the next).
struct UserData {
  std::string value;
  std::uint64_t records = 0;
};

class Session {
 public:
  Session();
  bool sending() const { return send_data_; }
  const Groups& groups() const { return groups_; }

  // The lines that answer `request` (ACK, NACK, and for CALIBRATE_START the
  // CAL lines of a calibration already done), each ending in CR LF. A SET of
  // USER_DATA also fills `user_data`.
  std::string Answer(const Request& request, const ServerFacts& facts,
                     std::optional<UserData>& user_data);

 private:
  std::string AnswerGet(std::string_view id, const ServerFacts& facts) const;
  std::string AnswerSet(const Request& request, std::optional<UserData>& user_data);
  std::string Calibration() const;
  std::string Points() const;

  bool send_data_ = false;
  Groups groups_{};
  // ENABLE_SEND_ groups the engine has no data for: acknowledged, remembered
  // for a GET, never sent.
  std::vector<std::pair<std::string, bool>> other_groups_;
  std::vector<std::pair<double, double>> points_;
  std::string timeout_ = "1.00";
  std::string delay_ = "0.50";
};

}  // namespace gazeengine::service::oga_server
