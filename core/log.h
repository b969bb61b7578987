#pragma once
// The core log: one line per message, no time stamp, no prefix. Standard
// output in console mode, standard error in shell mode.
#include <cstdio>
#include <string_view>

namespace wf {

void setLogStream(FILE* f);
void logLine(std::string_view line);

}  // namespace wf
