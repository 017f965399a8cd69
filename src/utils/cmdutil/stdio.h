// Handing a child our standard streams, but only those that really exist:
// a process started without a terminal or with closed streams passes none
// of them on, and its children read from and write to /dev/null instead.
#pragma once

#include "utils/cmdutil/command.h"

namespace cmdutil {

// True when `fd` is open and its file information can be read.
bool StdioUsable(int fd);

// Sets the command's stdin, stdout and stderr to ours where each is usable;
// the others stay as the command had them.
void InheritStdio(Command& cmd);

}  // namespace cmdutil
