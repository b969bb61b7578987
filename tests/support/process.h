#pragma once
// Runs the real wfcore binary as a child process with its own environment
// and pipes on all three standard streams.
#include <map>
#include <string>
#include <vector>

namespace wf::test {

std::string wfcoreBinary();

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        bool stdinPipe = true);
  ~Child();
  // Reads one line from standard output (without the line feed); "" on time-out or end.
  std::string readLine(int timeoutMs = 10000);
  // Writes to its standard input (when piped); false when it could not.
  bool writeStdin(const std::string& bytes);
  // Closes our end of its standard input.
  void closeStdin();
  void signal(int sig);
  // Waits for the exit status; -1 on time-out (the child is then killed).
  int wait(int timeoutMs = 10000);
  // Everything written so far (after wait: everything).
  std::string out();
  std::string err();

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string outBuf_, errBuf_;
  size_t outPos_ = 0;
  int status_ = -2;
};

// A free TCP port on this machine (bound and released) that no other test
// process gets from this function while this one runs.
int freePort();

}  // namespace wf::test
