#pragma once
// gazerelay-client's CSV file, which never holds a cut row: rows gather in
// memory and go out together, and when a write fails the file is cut back to
// the last row that reached it whole, and the failure is kept to be reported.
//
// Threads: main only.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace gazerelay_client {

class RecordingFile {
 public:
  RecordingFile() = default;
  ~RecordingFile();  // closes without a word; Close says whether all went out
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Creates `path` (emptied when it exists) and gathers `header` (its LF
  // included) as its first row. False, with error() saying why, when the file
  // cannot be created.
  bool Open(const std::string& path, std::string_view header);

  // Gathers one row, its one LF at its end, for the next Write.
  void Add(std::string_view row);

  // Writes the rows gathered since the last Write. False once a write has
  // failed: the file is then closed, cut back to its whole rows where it is a
  // plain file, and takes nothing more.
  bool Write();

  // Writes what is gathered and closes the file; false when either failed.
  bool Close();

  // Why it failed: the file's name, the system's error, and what the file
  // holds, as "rec.csv: No space left on device; it keeps the first 1706
  // rows after its header, each whole".
  const std::string& error() const { return error_; }

 private:
  bool WriteRows(std::size_t rows);
  void Fail(int error_number);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string gathered_;
  std::vector<std::size_t> gathered_row_sizes_;
  unsigned long long written_rows_ = 0;  // the header counts as one
  long written_bytes_ = 0;               // the file's size after them; -1 when unknown
  // What a row's LF takes on disk beyond its byte: 1 where text mode writes
  // CR LF (Windows), else 0; -1 until the first row has gone out.
  long line_end_extra_ = -1;
  std::string error_;
};

}  // namespace gazerelay_client
