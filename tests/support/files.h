#pragma once
// Whole-file reads for assertions; "" when the file cannot be read.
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

}  // namespace wf::test
