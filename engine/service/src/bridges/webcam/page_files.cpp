#include "bridges/webcam/page_files.h"

#include <array>
#include <system_error>
#include <utility>

namespace gazeengine::service::webcam {
namespace {

namespace fs = std::filesystem;

// A page of a few hundred files at most (the estimator's models included);
// a listing that goes far past it is the wrong directory.
constexpr std::size_t kMaxFiles = 10'000;

bool HasPage(const fs::path& directory) {
  std::error_code error;
  return fs::is_regular_file(directory / "index.html", error) &&
         fs::is_regular_file(directory / kEstimatorScript, error);
}

}  // namespace

const char* ContentType(std::string_view file_name) {
  constexpr std::array<std::pair<std::string_view, const char*>, 13> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".binarypb", "application/octet-stream"},
      {".tflite", "application/octet-stream"},
      {".data", "application/octet-stream"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (file_name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageFiles> PageFiles::List(const fs::path& directory, std::string& why) {
  PageFiles listed;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    if (listed.files_.size() >= kMaxFiles) {
      why = "more than " + std::to_string(kMaxFiles) + " files in " + directory.string();
      return std::nullopt;
    }
    const std::string relative = it->path().lexically_relative(directory).generic_string();
    listed.files_.emplace("/" + relative, PageFile{it->path(), ContentType(relative)});
  }
  if (error) {
    why = "cannot read " + directory.string() + ": " + error.message();
    return std::nullopt;
  }
  return listed;
}

const PageFile* PageFiles::Find(std::string_view url_path) const {
  const auto found = files_.find(url_path == "/" ? std::string_view("/index.html") : url_path);
  return found == files_.end() ? nullptr : &found->second;
}

std::optional<fs::path> FindPageDirectory(const std::string& given,
                                          const fs::path& program_directory, std::string& why) {
  constexpr const char* kHowToGet =
      "the build installs it from npm (webgazer) into webcam/ beside gaze-engine; "
      "or give --page DIR";
  if (!given.empty()) {
    if (HasPage(given)) return fs::path(given);
    why = "webcam: the page or its estimator is missing in " + given + " (index.html and " +
          kEstimatorScript + " are needed); " + kHowToGet;
    return std::nullopt;
  }
  const fs::path beside = program_directory / "webcam";
  const fs::path installed = program_directory / ".." / "share" / "gazerelay" / "webcam";
  for (const fs::path& candidate : {beside, installed}) {
    if (!program_directory.empty() && HasPage(candidate)) return candidate.lexically_normal();
  }
  why = "webcam: the page or its estimator is missing (looked for index.html and " +
        std::string(kEstimatorScript) + " in " + beside.string() + " and " +
        installed.lexically_normal().string() + "); " + kHowToGet;
  return std::nullopt;
}

}  // namespace gazeengine::service::webcam
