#include "core/log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/text.h"

namespace wf {
namespace {
std::atomic<FILE*> gLog{nullptr};
std::mutex gLogMu;  // keeps lines whole when several threads log at once
}  // namespace

void setLogStream(FILE* f) { gLog.store(f); }

void logLine(std::string_view line) {
  FILE* f = gLog.load();
  if (f == nullptr) f = stdout;
  // Names from the network end up in log lines: a line feed or an escape
  // sequence in one must neither split the line nor reach the terminal.
  std::string s = logSafe(line);
  s.push_back('\n');
  std::lock_guard lock(gLogMu);
  fwrite(s.data(), 1, s.size(), f);
  fflush(f);
}

}  // namespace wf
