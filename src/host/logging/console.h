// What a person at the terminal sees. Started from a terminal, the program
// writes there only the UI's address and what needs the user's attention;
// every log line and whatever else the program prints goes to app.log.
// "-v" (or VELK_VERBOSE=1) shows the log on the terminal as well. Output
// that is not a terminal (a service manager, a file) gets the log as before.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace host {

inline constexpr const char* kVerboseEnv = "VELK_VERBOSE";

// VELK_VERBOSE is set to anything but "" or "0".
bool VerboseConsole();

// Decided once per process, before standard output is captured: it is a
// terminal and the log was not asked for there.
bool QuietConsole();

// Quiet only: standard output is moved into a pipe whose text is held
// (up to a bound) until SetCapturedOutputSink names where it goes, and the
// terminal is kept for WriteConsole. Call once, early in the process.
void CaptureStdout();
void SetCapturedOutputSink(std::function<void(std::string_view)> sink);

// The terminal the program was started from, whatever became of standard
// output; whether it is one.
void WriteConsole(std::string_view text);
bool ConsoleIsTerminal();

// The UI's address that signs a browser tab in with the local token.
std::string SignedInAddress(std::string_view token);
// The address on the terminal, never in a log or a redirected file: it
// carries the local token. Nothing without a terminal or a token.
void ShowSignedInAddress(std::string_view token);

// Quiet only: a sentence the user must read, on standard error. When the
// log is shown on the terminal the log line already says it.
void Attention(std::string_view sentence);

// Appends one line to app.log in `dir`, opening and closing the file each
// time: for a process that doesn't own the rotating writer.
void AppendToAppLog(const std::filesystem::path& dir, std::string_view line);

}  // namespace host
