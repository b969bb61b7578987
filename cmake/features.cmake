# Checks for each facility the code uses that not every POSIX system has, and
# writes them to one configuration header, <wf_config.h>, as WF_HAVE_* macros
# (1 or 0). The code tests these macros, never the operating system's name,
# and keeps a portable fallback beside each use.
#
# WF_PORTABLE turns every facility off without checking: the build then takes
# every fallback, which is the code path of systems without them (macOS).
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

wf_check(WF_HAVE_ACCEPT4
  "#include <sys/socket.h>
   int main() { return accept4(0, nullptr, nullptr, SOCK_CLOEXEC); }")
wf_check(WF_HAVE_SOCK_CLOEXEC
  "#include <sys/socket.h>
   int main() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }")
wf_check(WF_HAVE_EVENTFD
  "#include <sys/eventfd.h>
   int main() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }")
wf_check(WF_HAVE_POLLRDHUP
  "#include <poll.h>
   int main() { return POLLRDHUP; }")
wf_check(WF_HAVE_RENAMEAT2
  "#include <fcntl.h>
   #include <stdio.h>
   int main() { return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_NOREPLACE); }")
wf_check(WF_HAVE_SYNC_FILE_RANGE
  "#include <fcntl.h>
   int main() { return sync_file_range(0, 0, 0, SYNC_FILE_RANGE_WRITE); }")
wf_check(WF_HAVE_POSIX_FADVISE
  "#include <fcntl.h>
   int main() { return posix_fadvise(0, 0, 0, POSIX_FADV_SEQUENTIAL); }")
# Linux: sendfile(out, in, &offset, count), returning the bytes sent.
wf_check(WF_HAVE_SENDFILE_LINUX
  "#include <sys/sendfile.h>
   #include <sys/types.h>
   int main() { off_t off = 0; ssize_t n = sendfile(1, 0, &off, 1); return static_cast<int>(n); }")
# macOS and the BSDs: sendfile(file, socket, offset, &length, headers, flags).
wf_check(WF_HAVE_SENDFILE_BSD
  "#include <sys/types.h>
   #include <sys/socket.h>
   #include <sys/uio.h>
   int main() { off_t len = 1; return sendfile(0, 1, 0, &len, nullptr, 0); }")
wf_check(WF_HAVE_SPLICE
  "#include <fcntl.h>
   int main() { return static_cast<int>(splice(0, nullptr, 1, nullptr, 1, SPLICE_F_MOVE)); }")
wf_check(WF_HAVE_MSG_NOSIGNAL
  "#include <sys/socket.h>
   int main() { return MSG_NOSIGNAL; }")
wf_check(WF_HAVE_SO_NOSIGPIPE
  "#include <sys/socket.h>
   int main() { return SO_NOSIGPIPE; }")
wf_check(WF_HAVE_MSG_MORE
  "#include <sys/socket.h>
   int main() { return MSG_MORE; }")
wf_check(WF_HAVE_TCP_CORK
  "#include <netinet/in.h>
   #include <netinet/tcp.h>
   int main() { return TCP_CORK; }")
wf_check(WF_HAVE_F_FULLFSYNC
  "#include <fcntl.h>
   int main() { return fcntl(0, F_FULLFSYNC); }")
wf_check(WF_HAVE_RENAMEX_NP
  "#include <stdio.h>
   int main() { return renamex_np(\"a\", \"b\", RENAME_EXCL); }")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/wf_config.h CONTENT "${_wf_config}")
# The folder that holds wf_config.h, for the targets whose code tests the macros.
set(WF_CONFIG_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
