/*
 * Captures the calling thread's return addresses with backtrace, turns them into symbol lines and
 * rewrites the mangled C++ name inside each; a line that can't be split or demangled is kept as it
 * came.
 */
#include "utils/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

#include "utils/format.h"

namespace utils {
namespace {

// "module(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string Demangled(std::string_view line) {
  const size_t open = line.find('('), plus = line.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a symbol name, such as "prog(+0x1f)", has nothing between the two marks to
  // demangle.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(line);
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !name) {
    std::free(name);
    return std::string(line);
  }
  std::string out = std::string(line.substr(0, open + 1)) + name + std::string(line.substr(plus));
  std::free(name);
  return out;
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names ? Demangled(names[i]) : Format("%v", reinterpret_cast<uintptr_t>(frames[i]));
  }
  // backtrace_symbols returns one block holding both the array and its strings, so one free
  // releases everything.
  std::free(names);
  return out;
}

}  // namespace utils
