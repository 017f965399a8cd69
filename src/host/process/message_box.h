// A modal error message for the moments when nothing else can reach the
// user (a failed start, an older instance). Shown with zenity when there is
// a display and zenity exists; always written to the log as well, and to
// standard error from a quiet terminal (whose log goes to app.log), so a
// headless start leaves a trace and the console shows it once.
#pragma once

#include <string>

namespace host {

// Returns when the user has closed the box (at once without a display).
void ShowMessage(const std::string& title, const std::string& text);

}  // namespace host
