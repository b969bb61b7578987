#pragma once
// A fresh folder under /tmp for one test, removed with all it holds when the
// object goes. path() is "" when the folder could not be made.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace wf::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wftestXXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file directly inside the folder.
  void put(const std::string& name, const std::string& data = "x") const {
    std::ofstream(sub(name), std::ios::binary) << data;
  }
  // The names directly inside the folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path_, ec))
      out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace wf::test
