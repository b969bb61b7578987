#pragma once
// The core log: one line per message, no time stamp, no prefix. Standard
// output in console mode, standard error in shell mode. Control characters
// in a message are written escaped (logSafe), so a message is one line.
#include <cstdio>
#include <string_view>

namespace wf {

void setLogStream(FILE* f);
void logLine(std::string_view line);

}  // namespace wf
