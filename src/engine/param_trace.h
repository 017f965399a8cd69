// The parameter trace: one text file per workflow root run recording which
// state passed from node to node, plus the text forms its lines use. The
// files lie in a private folder of the temporary folder; each workflow
// keeps those of its newest runs, as many as a task keeps step files for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace engine {

// Every character but ASCII letters, digits, "-", "." and "_" becomes one
// "_" (a multi-byte character counts once, each invalid byte once); an
// empty result is "unknown".
std::string SanitizeFilenamePart(std::string_view s);

// The first `limit` bytes followed by "...(truncated)" when longer.
std::string TruncateString(std::string s, size_t limit);
// A state as compact JSON with sorted keys, cut at 2000 bytes; "null" for
// none, the generic text form when it can't be written as JSON.
std::string FormatStateForLog(const utils::Json& state);
// One value the same way, cut at 240 bytes.
std::string FormatValueForLog(const utils::Json& value);
std::vector<std::string> SortedStateKeys(const utils::Json& state);
// "target<=source" per mapping entry, in target key order.
std::vector<std::string> SortedMappingPairs(const std::map<std::string, std::string>& mapping);

class ParamTrace {
 public:
  // `runs_kept` unset: the user's setting for the work folder's step files.
  explicit ParamTrace(std::filesystem::path dir, std::function<int64_t()> runs_kept = {});

  // <temp>/rpa-workflow-param-traces
  static std::filesystem::path DefaultDir();

  // "<workflow>__<root>.log" with both ids sanitised; empty when either id
  // is blank.
  std::filesystem::path FilePath(std::string_view workflow_id, std::string_view root_run_id) const;
  // Writes the header, replacing an older file, and removes the files of
  // the workflow's runs past those kept; the path, or empty when there is
  // no file.
  std::filesystem::path Init(std::string_view workflow_id, std::string_view root_run_id);
  // Appends "<time> <text>\n"; does nothing without a file path.
  void Append(std::string_view workflow_id, std::string_view root_run_id, std::string_view text);

 private:
  bool EnsureDirLocked();

  const std::filesystem::path dir_;
  const std::function<int64_t()> runs_kept_;
  std::mutex mu_;  // traceMu: serialises every trace file write
};

}  // namespace engine
