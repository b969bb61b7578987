#include "core/desktop/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <wf_config.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace wf {

bool startProgram(const std::vector<std::string>& argv, std::function<void()> onFailure) {
  if (argv.empty() || argv[0].empty()) return false;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  // A browser started from here can outlive the core; it must not keep the
  // listening socket or any other descriptor of ours open.
#if WF_HAVE_SPAWN_CLOEXEC_DEFAULT
  // Only the descriptors the file actions name survive this flag.
  ok = ok && posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT) == 0;
#elif WF_HAVE_SPAWN_ADDCLOSEFROM
  ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#else
  // Closes each descriptor open now. One another thread opens meanwhile is
  // close-on-exec, as every descriptor of the core is from the start.
  if (DIR* d = ok ? ::opendir("/dev/fd") : nullptr) {
    while (const dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(d)) ok = ok && posix_spawn_file_actions_addclose(&actions, fd) == 0;
    }
    ::closedir(d);
  }
#endif

  pid_t pid = -1;
  if (ok) ok = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return false;

  // One waiter per child: waiting for this pid only never steals another
  // component's child, and the process table entry goes as soon as it ends.
  std::thread([pid, onFailure = std::move(onFailure)] {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    bool failed = r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (failed && onFailure) onFailure();
  }).detach();
  return true;
}

}  // namespace wf
