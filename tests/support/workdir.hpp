#pragma once
// Scratch folders: made fresh, entered for a while, removed with all they hold.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/logfile.hpp"
#include "support/process.hpp"

namespace testsupport {

// A fresh empty folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// `dir` is the working folder while this lives; then the one before is again.
class EnterDir {
 public:
  explicit EnterDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  EnterDir(const EnterDir&) = delete;
  EnterDir& operator=(const EnterDir&) = delete;
  ~EnterDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A fresh folder as the working folder, with the log in its file "log", for code that keeps its
// files in the working folder. A test checks error() before it relies on the log.
class WorkDir {
 public:
  explicit WorkDir(const std::string& tag) : dir_(tag), in_(dir_.path()), log_("log") {}

  const std::string& path() const { return dir_.path(); }
  const base::Error& error() const { return log_.error(); }
  std::string log() const { return log_.text(); }
  std::vector<std::string> logMessages() const { return log_.messages(); }

 private:
  // Destroyed in reverse: the log goes back to stderr, then the old folder, then the removal.
  TempDir dir_;
  EnterDir in_;
  LogFile log_;
};

}  // namespace testsupport
