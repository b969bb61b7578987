# Checks for each facility the code uses that not every POSIX system has, and
# writes them to one configuration header, <wf_config.h>, as WF_HAVE_* macros
# (1 or 0). The code tests these macros, never the operating system's name,
# and keeps a portable fallback beside each use.
#
# WF_PORTABLE turns every facility off without checking: the build then takes
# every fallback, which is the code path of systems without them (macOS). Only
# the spelling of the file-time fields, which macOS has too, is still checked.
include(CheckCXXSourceCompiles)

option(WF_PORTABLE "Use no Linux-only or macOS-only facility; every portable fallback is built" OFF)

set(_wf_config "// Written by cmake/features.cmake; do not edit.\n#pragma once\n")
if(WF_PORTABLE)
  string(APPEND _wf_config "// WF_PORTABLE: every facility is off.\n#define WF_PORTABLE 1\n")
endif()

# wf_check(NAME SOURCE): NAME is 1 when the program SOURCE compiles and links.
function(wf_check name source)
  set(have 0)
  if(NOT WF_PORTABLE)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("${source}" ${name})
    if(${name})
      set(have 1)
    endif()
  endif()
  set(_wf_config "${_wf_config}#define ${name} ${have}\n" PARENT_SCOPE)
endfunction()

# Sockets and descriptors (core/net/fd_flags.cpp, core/net/wakeup.cpp).
wf_check(WF_HAVE_ACCEPT4
  "#include <sys/socket.h>
   int main() { return accept4(0, nullptr, nullptr, SOCK_CLOEXEC); }")
wf_check(WF_HAVE_SOCK_CLOEXEC
  "#include <sys/socket.h>
   int main() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }")
wf_check(WF_HAVE_PIPE2
  "#include <fcntl.h>
   #include <unistd.h>
   int main() { int p[2]; return pipe2(p, O_CLOEXEC | O_NONBLOCK); }")
wf_check(WF_HAVE_EVENTFD
  "#include <sys/eventfd.h>
   int main() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }")
wf_check(WF_HAVE_MSG_NOSIGNAL
  "#include <sys/socket.h>
   int main() { return MSG_NOSIGNAL; }")
wf_check(WF_HAVE_SO_NOSIGPIPE
  "#include <sys/socket.h>
   int main() { return SO_NOSIGPIPE; }")
# The connection loop (core/net/socket.cpp, core/net/server.cpp).
wf_check(WF_HAVE_POLLRDHUP
  "#include <poll.h>
   int main() { return POLLRDHUP; }")
wf_check(WF_HAVE_TCP_CORK
  "#include <netinet/in.h>
   #include <netinet/tcp.h>
   int main() { return TCP_CORK; }")
# Linux's signature: sendfile(socket, file, &offset, count), returning the
# bytes sent. The BSD call of the same name takes other arguments in
# another order; those systems take the copy loop.
wf_check(WF_HAVE_SENDFILE_LINUX
  "#include <sys/sendfile.h>
   #include <sys/types.h>
   int main() { off_t off = 0; ssize_t n = sendfile(1, 0, &off, 1); return static_cast<int>(n); }")
# socket -> pipe -> file, with the pipe made larger.
wf_check(WF_HAVE_SPLICE
  "#include <fcntl.h>
   #include <sys/types.h>
   int main() { loff_t off = 0; return static_cast<int>(splice(0, nullptr, 1, &off, 1, SPLICE_F_MOVE))
                + fcntl(1, F_SETPIPE_SZ, 1 << 20); }")
# Files (core/fsutil.cpp, core/intake/placement.cpp).
wf_check(WF_HAVE_FDATASYNC
  "#include <unistd.h>
   int main() { return fdatasync(0); }")
wf_check(WF_HAVE_SYNC_FILE_RANGE
  "#include <fcntl.h>
   int main() { return sync_file_range(0, 0, 1, SYNC_FILE_RANGE_WRITE); }")
wf_check(WF_HAVE_F_FULLFSYNC
  "#include <fcntl.h>
   int main() { return fcntl(0, F_FULLFSYNC); }")
wf_check(WF_HAVE_RENAMEAT2
  "#include <fcntl.h>
   #include <stdio.h>
   int main() { return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_NOREPLACE); }")
wf_check(WF_HAVE_RENAMEX_NP
  "#include <stdio.h>
   int main() { return renamex_np(\"a\", \"b\", RENAME_EXCL); }")
# Nanosecond file times (core/fsutil.cpp): st_mtim on Linux and POSIX 2008,
# st_mtimespec on macOS; elsewhere whole seconds. Two spellings of one thing
# macOS has too, so WF_PORTABLE keeps the one found: its build must tell file
# versions apart as finely as macOS does.
function(wf_spelling name source)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" ${name})
  set(have 0)
  if(${name})
    set(have 1)
  endif()
  set(_wf_config "${_wf_config}#define ${name} ${have}\n" PARENT_SCOPE)
endfunction()
wf_spelling(WF_HAVE_ST_MTIM
  "#include <sys/stat.h>
   int main() { struct stat st {}; return static_cast<int>(st.st_mtim.tv_nsec + st.st_ctim.tv_nsec); }")
wf_spelling(WF_HAVE_ST_MTIMESPEC
  "#include <sys/stat.h>
   int main() { struct stat st {}; return static_cast<int>(st.st_mtimespec.tv_nsec + st.st_ctimespec.tv_nsec); }")
# The boot's identity (core/fsutil.cpp): Linux names each boot in /proc,
# macOS and the BSDs give the boot time.
set(_wf_boot_id 0)
if(NOT WF_PORTABLE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_wf_boot_id 1)
endif()
string(APPEND _wf_config "#define WF_HAVE_PROC_BOOT_ID ${_wf_boot_id}\n")
wf_check(WF_HAVE_KERN_BOOTTIME
  "#include <sys/sysctl.h>
   #include <sys/time.h>
   int main() { int m[2] = {CTL_KERN, KERN_BOOTTIME}; struct timeval tv; size_t n = sizeof tv;
                return sysctl(m, 2, &tv, &n, nullptr, 0); }")
# Random bytes (core/random.cpp).
wf_check(WF_HAVE_GETRANDOM
  "#include <sys/random.h>
   int main() { char b[4]; return static_cast<int>(getrandom(b, sizeof b, 0)); }")
wf_check(WF_HAVE_ARC4RANDOM_BUF
  "#include <stdlib.h>
   int main() { char b[4]; arc4random_buf(b, sizeof b); return b[0]; }")
# Started programs get only the descriptors named (core/desktop/launcher.cpp).
wf_check(WF_HAVE_SPAWN_CLOEXEC_DEFAULT
  "#include <spawn.h>
   int main() { posix_spawnattr_t a; return posix_spawnattr_setflags(&a, POSIX_SPAWN_CLOEXEC_DEFAULT); }")
wf_check(WF_HAVE_SPAWN_ADDCLOSEFROM
  "#include <spawn.h>
   int main() { posix_spawn_file_actions_t a; return posix_spawn_file_actions_addclosefrom_np(&a, 3); }")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/wf_config.h CONTENT "${_wf_config}")
# The folder that holds wf_config.h, for the targets whose code tests the macros.
set(WF_CONFIG_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
