#pragma once
// Whole-file reads for assertions; "" when the file cannot be read. What
// file times the system can show.
#include <wf_config.h>

#include <fstream>
#include <sstream>
#include <string>

namespace wf::test {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a file's times show fractions of a second here (statMtimeNs); the
// times set are kept whole either way.
inline constexpr bool kFineFileTimes = WF_HAVE_ST_MTIM || WF_HAVE_ST_MTIMESPEC;

}  // namespace wf::test
