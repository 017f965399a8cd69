/*
 * Makes a uniquely named folder per object and, for ConfigHome, swaps two environment variables
 * for its lifetime.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ConfigHome::ConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    had_xdg_ = true;
    old_xdg_ = x;
  }
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  setenv("XDG_CONFIG_HOME", path().c_str(), 1);
  setenv("HOME", path().c_str(), 1);
}

// The had_ flags tell an unset variable from an empty one.
ConfigHome::~ConfigHome() {
  if (had_xdg_)
    setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (had_home_)
    setenv("HOME", old_home_.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace testsupport
