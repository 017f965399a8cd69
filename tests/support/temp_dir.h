// A private temporary folder for one test, removed afterwards. ConfigHome
// also points XDG_CONFIG_HOME (and HOME) at it so nothing touches real
// user folders.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ConfigHome : public TempDir {
 public:
  ConfigHome();
  ~ConfigHome();
  // <temp>/velk-agent
  std::filesystem::path AppDir() const { return path() / "velk-agent"; }

 private:
  std::string old_xdg_, old_home_;
  bool had_xdg_ = false, had_home_ = false;
};

}  // namespace testsupport
