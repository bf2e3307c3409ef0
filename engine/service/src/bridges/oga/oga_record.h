#pragma once
// The records of an Open Gaze API server, read from its TCP stream.
//
// The server sends one element a line, each a self-closing tag with its
// attribute values in double quotes:
//     <REC BPOGX="0.50195" BPOGY="0.49804" BPOGV="1" />\r\n
//     <ACK ID="ENABLE_SEND_DATA" STATE="1" />\r\n
// Only this one shape is read, strictly, by a streaming reader rather than an
// XML library: it must resynchronise after a cut record and bound its memory,
// and a general parser would bring a dependency for one element.
//
// Threads: one reader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gazeengine/service/source.h"

namespace gazeengine::service::oga {

// A longer element is not a record; the reader drops it and goes on at the
// next one, so it never holds much more than this.
inline constexpr std::size_t kMaxElementBytes = 64 * 1024;

// The point of gaze the reader takes from each REC (OgaPoint), as fractions
// of the screen from its top left. Only plausible fractions of a valid point
// get here (bridge::PlausibleFraction); a point whose validity flag is "0" is
// not tracked, (0, 0) whatever it said. Average: the mean of the eyes whose
// flag is "1", valid when either is.
struct GazeRecord {
  double x = 0;
  double y = 0;
  bool valid = false;  // BPOGV (FPOGV, ...): the tracker saw the gaze
  // TIME: when the tracker took the record, in seconds on its own clock;
  // absent from a server that does not send it.
  std::optional<double> time_s;
};

// The tracker's screen, as its server gives it for GET SCREEN_SIZE: where it
// lies on the desktop (X, Y: whole pixels, maybe negative) and its size.
struct ScreenSize {
  std::int64_t x = 0;
  std::int64_t y = 0;
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const ScreenSize&) const = default;
};
inline constexpr std::string_view kGetScreenSize = "<GET ID=\"SCREEN_SIZE\" />\r\n";

// The SETs that switch on the fields of `point` in every record (two for
// Average: the left and the right eye) and the record's TIME, then the
// record stream itself, each ending in CR LF.
std::string EnableCommands(OgaPoint point);

enum class Result {
  Record,    // a REC, in `record`
  Ignored,   // a sound element that is not a REC (an ACK to our SET, ...)
  Refused,   // a NACK: the server refused the SET or GET whose ID is in `why`
  Screen,    // the answer to GET SCREEN_SIZE, in screen()
  Bad,       // skipped; `why` says what was wrong
  NeedMore,  // everything fed so far is used up
};

class RecordReader {
 public:
  explicit RecordReader(OgaPoint point = OgaPoint::Best) : point_(point) {}
  // Adds bytes as they arrive; no need to wait for whole records.
  void Feed(std::string_view bytes);
  // The next element of what has been fed. `why` is set for Bad and Refused
  // and stays valid until the next call. A refused ID is letters, digits and
  // '_' only (or "?" when it is not), so it can be logged as it is.
  Result Next(GazeRecord& record, std::string_view& why);
  const ScreenSize& screen() const { return screen_; }

 private:
  // How a run of bytes that is no element is left behind: up to the next
  // '<' (text between records), or also past the element's '>' or the end of
  // its line (an element too long to keep).
  enum class Skipping { No, Text, LongElement };

  Result Parse(std::string_view element, GazeRecord& record, std::string_view& why);
  void Compact();

  OgaPoint point_;
  ScreenSize screen_;
  std::string why_;  // a reason made for this record
  std::string buffer_;
  std::size_t start_ = 0;    // where the unread bytes begin
  std::size_t scanned_ = 0;  // how far past start_ an open element was searched for its end
  Skipping skipping_ = Skipping::No;
};

}  // namespace gazeengine::service::oga
