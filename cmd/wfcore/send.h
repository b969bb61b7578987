#pragma once
// `wfcore send`: hands files to the core on this computer, and either lets the
// send-to window take over or sends them to a named device itself, showing
// the progress in the terminal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wf::cli {

struct SendArgs {
  std::string to;  // empty: open the send-to window
  bool json = false;
  bool help = false;
  std::vector<std::string> paths;
  std::optional<std::string> text;  // --text: "-" reads standard input
  std::string error;                // not empty: the command line was not understood
};

// Flags may stand anywhere before "--"; "--to X" and "--to=X" both work, as
// do "--text X" and "--text=X"; everything after "--" is a path. A text goes
// to the device --to names and takes no paths.
SendArgs parseSendArgs(const std::vector<std::string>& args);

// The progress of one send as a single terminal line. Time is an argument so
// the speed and the time left are computed from the readings given.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // sizes: the sizes of the staged files in sending order, as far as they are
  // known; count: all staged files; total: their bytes.
  ProgressMeter(std::vector<int64_t> sizes, int64_t count, int64_t total);

  void update(int64_t done, Clock::time_point now);
  void finish(Clock::time_point now);
  // "1/2 tệp · 5,2 MB / 10 MB · 52% · 2,1 MB/s · còn 3 giây"; the speed and
  // the time left appear once a second of readings is there.
  std::string line() const;
  int percent() const;

 private:
  int64_t filesDone() const;
  std::vector<int64_t> sizes_;
  int64_t count_;
  int64_t total_;
  int64_t done_ = 0;
  bool finished_ = false;
  // Recent readings, oldest first, spanning a few seconds.
  std::vector<std::pair<Clock::time_point, int64_t>> samples_;
};

// "còn 5 giây", "còn 2 phút 5 giây", "còn 1 giờ 3 phút".
std::string timeLeftText(int64_t seconds);

int runSend(const std::vector<std::string>& args);

}  // namespace wf::cli
