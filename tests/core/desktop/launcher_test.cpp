#include "core/desktop/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "tests/support/stand_ins.h"

namespace wf {
namespace {

using Launcher = test::StandInTest;

// Children of this process that have ended but were never waited for.
int zombieChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      n++;
  }
  closedir(d);
  return n;
}

TEST_F(Launcher, PassesEveryArgumentUnchangedWithoutAShell) {
  install("prog");
  const Argv argv = {
      "prog", "a \"quoted\" title", "back\\slash\\", "$(touch /tmp/wf_never)", "", "two\nlines", "*"};
  ASSERT_TRUE(startProgram(argv));
  auto recs = recordsAfter(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], argv);
}

TEST_F(Launcher, ChildHasNullStreamsAndNoExtraDescriptors) {
  // A descriptor without close-on-exec, like a listening socket opened
  // carelessly: the child must not keep it.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  // The streams are read before any redirection of the script's own.
  install("prog", "s=$(/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\necho \"$s\" > " +
                      rec().string() + "/streams\n[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && : > " +
                      rec().string() + "/leaked\n: > " + rec().string() + "/finished\n");
  ASSERT_TRUE(startProgram({"prog"}));
  bool finished = test::eventually([&] { return std::filesystem::exists(rec() / "finished"); });
  close(fd);
  ASSERT_TRUE(finished);
  std::ifstream in(rec() / "streams");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(std::filesystem::exists(rec() / "leaked"));
}

TEST_F(Launcher, ReportsProgramsThatCannotStart) {
  writeScript("notexec", "#!/bin/sh\n", false);
  writeScript("badinterp", "#!/nonexistent/interpreter\n");
  EXPECT_FALSE(startProgram({}));
  EXPECT_FALSE(startProgram({""}));
  EXPECT_FALSE(startProgram({"no-such-program"}));
  EXPECT_FALSE(startProgram({"notexec"}));
  EXPECT_FALSE(startProgram({(bin() / "badinterp").string()}));
}

TEST_F(Launcher, TellsOfAProgramThatFailsAfterStarting) {
  install("fails", "exit 3\n");
  install("works");
  std::atomic<int> failed{0};
  ASSERT_TRUE(startProgram({"works"}, [&] { ++failed; }));
  ASSERT_TRUE(startProgram({"fails"}, [&] { ++failed; }));
  ASSERT_TRUE(test::eventually([&] { return failed > 0; }));
  // The launcher tells nothing of a child that succeeded and the children
  // run on real time: wait until the one that works has surely ended too.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(failed, 1);
}

TEST_F(Launcher, LeavesNoZombies) {
  install("prog", "exit 3\n");
  for (int i = 0; i < 5; i++) ASSERT_TRUE(startProgram({"prog", std::to_string(i)}));
  ASSERT_EQ(recordsAfter(5).size(), 5u);
  EXPECT_TRUE(test::eventually([] { return zombieChildren() == 0; }, std::chrono::seconds(3)))
      << zombieChildren();
}

}  // namespace
}  // namespace wf
