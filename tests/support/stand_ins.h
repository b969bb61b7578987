#pragma once
// Stand-in programs for the desktop tests. PATH is pointed at a fresh folder
// holding only the stand-ins the test installs, so the real browser, notifier
// and opener of this machine are never started. Each stand-in records its
// argv (NUL-separated, argv[0] reduced to its base name) into its own file.
// PATH and the WF_NO_* switches are restored afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace wf::test {

class StandInTest : public ::testing::Test {
 protected:
  using Argv = std::vector<std::string>;

  void SetUp() override {
    for (const char* name : kSaved) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      if (std::string_view(name) != "PATH") unsetenv(name);
    }
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(rec());
    setenv("PATH", bin().c_str(), 1);
  }

  void TearDown() override {
    for (size_t i = 0; i < std::size(kSaved); i++) {
      if (saved_[i]) {
        setenv(kSaved[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kSaved[i]);
      }
    }
  }

  std::filesystem::path bin() const { return tmp_.sub("bin"); }
  std::filesystem::path rec() const { return tmp_.sub("rec"); }

  // Installs an executable script called name on PATH that records its argv;
  // extra shell lines run after recording.
  void install(const std::string& name, const std::string& extra = "") {
    writeScript(name, "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$@\" > " + rec().string() +
                          "/tmp.$$\n/bin/mv " + rec().string() + "/tmp.$$ " + rec().string() + "/rec.$$\n" +
                          extra);
  }

  void writeScript(const std::string& name, const std::string& text, bool executable = true) {
    auto p = bin() / name;
    std::ofstream(p) << text;
    std::filesystem::permissions(
        p, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  }

  std::vector<Argv> records() const {
    std::vector<Argv> out;
    for (const auto& e : std::filesystem::directory_iterator(rec())) {
      if (e.path().filename().string().rfind("rec.", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Argv argv;
      size_t start = 0;
      for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == '\0') {
          argv.push_back(all.substr(start, i - start));
          start = i + 1;
        }
      }
      out.push_back(argv);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until n programs have recorded, then a little longer so that a
  // program started by mistake shows up too.
  std::vector<Argv> recordsAfter(size_t n) const {
    (void)test::eventually([&] { return records().size() >= n; });
    // Separate processes that run on real time: no clock can show that one
    // was never started, so give a stray one time to record itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return records();
  }

 private:
  static constexpr const char* kSaved[] = {"PATH", "WF_NO_NOTIFY", "WF_NO_OPEN", "WF_NO_WINDOW"};
  std::vector<std::optional<std::string>> saved_;
  test::TempDir tmp_;
};

}  // namespace wf::test
