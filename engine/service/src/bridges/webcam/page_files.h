#pragma once
// The files of the webcam page, served by their path inside the page's
// directory. The directory is listed once at start and a request's path is
// only ever a key into that list, so no byte of a request reaches the file
// system: nothing outside the directory (and no link out of it) is served.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gazeengine::service::webcam {

// The estimator's entry point, which the page cannot work without.
inline constexpr const char* kEstimatorScript = "webgazer/webgazer.js";

struct PageFile {
  std::filesystem::path file;
  const char* content_type;
};

class PageFiles {
 public:
  // Every regular file under `directory` (links are not followed), by
  // "/relative/path"; nullopt with `why` when the directory cannot be read.
  static std::optional<PageFiles> List(const std::filesystem::path& directory, std::string& why);
  // The file for a request's path; "/" is index.html. nullptr: not found.
  const PageFile* Find(std::string_view url_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, PageFile, std::less<>> files_;
};

// By the name's extension; application/octet-stream for any other.
const char* ContentType(std::string_view file_name);

// The page's directory: `given` (--page) when not empty, else
// `program_directory`/webcam, else `program_directory`/../share/gazerelay/webcam.
// nullopt with `why` (one line: what is missing and how to get it) when
// the one found lacks index.html or the estimator.
std::optional<std::filesystem::path> FindPageDirectory(
    const std::string& given, const std::filesystem::path& program_directory, std::string& why);

}  // namespace gazeengine::service::webcam
