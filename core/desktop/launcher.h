#pragma once
// Starts desktop programs. No shell is involved: argv[0] is looked up on PATH
// and every other element is passed as one argument, whatever it contains.
// The child reads standard input from /dev/null and inherits no descriptor
// beyond standard output and error. Each started child is waited for by its
// own detached waiter thread, so no finished program stays a zombie.
#include <string>
#include <vector>

namespace wf {

// Returns whether the program started. What it does afterwards (its exit
// status included) is not reported: desktop actions are fire-and-forget.
bool startProgram(const std::vector<std::string>& argv);

}  // namespace wf
