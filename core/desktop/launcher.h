#pragma once
// Starts desktop programs. No shell is involved: argv[0] is looked up on PATH
// and every other element is passed as one argument, whatever it contains.
// The child's standard streams are /dev/null (what an opener or a browser
// prints is noise in the core log, and in shell mode standard output carries
// status lines) and it inherits no other descriptor. Each started child is
// waited for by its own detached waiter thread, so no finished program stays
// a zombie.
#include <functional>
#include <string>
#include <vector>

namespace wf {

// Returns whether the program started. Desktop actions are fire-and-forget:
// the caller hears of a program that started and then failed (non-zero exit
// or a signal) only through onFailure, which runs on the waiter thread.
bool startProgram(const std::vector<std::string>& argv, std::function<void()> onFailure = nullptr);

}  // namespace wf
