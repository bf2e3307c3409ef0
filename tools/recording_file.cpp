#include "recording_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace gazerelay_client {

RecordingFile::~RecordingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RecordingFile::Open(const std::string& path, std::string_view header) {
  path_ = path;
  // Text mode: on Windows each row then ends in CR LF, as there it always has.
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    error_ = path_ + ": " + std::strerror(errno);
    return false;
  }
  Add(header);
  return true;
}

void RecordingFile::Add(std::string_view row) {
  if (file_ == nullptr) return;
  gathered_ += row;
  gathered_row_sizes_.push_back(row.size());
}

bool RecordingFile::Write() {
  if (file_ == nullptr) return error_.empty();
  // The first row goes out alone: what the file grows by says what a line
  // end takes on disk, which the cut after a failure must know.
  if (line_end_extra_ < 0 && !gathered_row_sizes_.empty() && !WriteRows(1)) return false;
  return WriteRows(gathered_row_sizes_.size());
}

bool RecordingFile::WriteRows(std::size_t rows) {
  if (rows == 0) return true;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < rows; ++i) bytes += gathered_row_sizes_[i];
  errno = 0;
  if (std::fwrite(gathered_.data(), 1, bytes, file_) != bytes || std::fflush(file_) != 0) {
    Fail(errno != 0 ? errno : EIO);
    return false;
  }
  // Past the flush the stream holds nothing, so this is the file's size, in
  // text mode too.
  const long size = std::ftell(file_);
  if (line_end_extra_ < 0 && size >= 0 && written_bytes_ >= 0) {
    line_end_extra_ = (size - written_bytes_ - static_cast<long>(bytes)) / static_cast<long>(rows);
  }
  written_bytes_ = size;
  written_rows_ += rows;
  gathered_.erase(0, bytes);
  gathered_row_sizes_.erase(gathered_row_sizes_.begin(),
                            gathered_row_sizes_.begin() + static_cast<std::ptrdiff_t>(rows));
  return true;
}

bool RecordingFile::Close() {
  if (file_ == nullptr) return error_.empty();
  if (!Write()) return false;
  errno = 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) {
    error_ = path_ + ": " + std::strerror(errno != 0 ? errno : EIO) +
             "; it may not hold every row written";
    return false;
  }
  return true;
}

void RecordingFile::Fail(int error_number) {
  error_ = path_ + ": " + std::strerror(error_number);
  // stdio may have written part of what failed; a plain file is cut back to
  // the last row that reached it whole, so that no cut row passes for one.
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  const bool plain = std::filesystem::is_regular_file(path_, ec);
  unsigned long long rows = written_rows_;
  if (plain && written_bytes_ >= 0) {
    const std::uintmax_t size = std::filesystem::file_size(path_, ec);
    std::uintmax_t keep = static_cast<std::uintmax_t>(written_bytes_);
    const std::uintmax_t line_end = static_cast<std::uintmax_t>(std::max(line_end_extra_, 0L));
    for (const std::size_t row : gathered_row_sizes_) {
      if (ec || keep + row + line_end > size) break;
      keep += row + line_end;
      ++rows;
    }
    if (!ec) std::filesystem::resize_file(path_, keep, ec);
  }
  if (!plain || written_bytes_ < 0 || ec) {
    error_ += "; its last row may be cut";
    if (plain && ec) error_ += " (it could not be shortened: " + ec.message() + ")";
  } else if (rows == 0) {
    error_ += "; it is empty";
  } else {
    error_ +=
        "; it keeps the first " + std::to_string(rows - 1) + " rows after its header, each whole";
  }
}

}  // namespace gazerelay_client
