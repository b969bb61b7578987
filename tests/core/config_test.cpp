// Loading and saving config.json.
#include "core/hub/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fsutil.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

// Every test works in its own temporary folder, with the state and save folders set through the
// environment. WF_PORT is cleared, since a value from the outer environment would override the
// ports under test.
class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() : cfgDir("WF_CONFIG_DIR", dir.sub("state")), save("WF_SAVE_DIR", dir.sub("save")) {
    ::unsetenv("WF_PORT");
  }
  std::string path() { return dir.sub("state") + "/config.json"; }
  // Dereferences the read without a check, so the file must exist when this is called.
  std::string text() { return *readFile(path()); }
  void write(const std::string& s) {
    // An ofstream creates the file but not its folder, and before the first load there is none.
    std::filesystem::create_directories(dir.sub("state"));
    std::ofstream(path()) << s;
  }
  // Must stay above the two variables below: members are initialised in order of declaration, and
  // theirs call dir.sub().
  test::TempDir dir;
  test::ScopedEnv cfgDir, save;
};

TEST_F(ConfigFile, FirstStartCreatesEverythingAndSecondReadsItBack) {
  auto a = LoadConfig();
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("save")));
  EXPECT_EQ(a->Token.size(), 24u);
  EXPECT_EQ(a->Port, 47777);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.sub("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the token's folder is this user's alone
  auto b = LoadConfig();
  ASSERT_TRUE(b.ok());
  // Both values are made up on a first start, so equal ones can only have come from the saved
  // file.
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_EQ(a->Token, b->Token);
  // No temporary files are left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.sub("state"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ConfigFile, ExactFileForm) {
  // "Port" with a capital is taken as the port, yet also kept under its own spelling like any
  // unknown key. That is why both spellings appear in the result.
  write(R"({"name":"<A&B>","id":"x","token":"t","saveDir":")" + dir.sub("save") +
        R"(","theme":{"z":1,"a":[true,{}]},"Port":5000,"manualPeers":null})");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Port, 5000);
  EXPECT_TRUE(c->ManualPeers.empty());
  // Loading alone has already rewritten the file. The top-level keys are sorted by byte, capitals
  // first, while the kept theme object holds its own order, z before a. The null list becomes [],
  // and <, > and & are written as escapes.
  EXPECT_EQ(text(),
            "{\n"
            "  \"Port\": 5000,\n"
            "  \"autoAccept\": false,\n"
            "  \"id\": \"x\",\n"
            "  \"manualPeers\": [],\n"
            "  \"name\": \"\\u003cA\\u0026B\\u003e\",\n"
            "  \"port\": 5000,\n"
            "  \"saveDir\": \"" +
                dir.sub("save") +
                "\",\n"
                "  \"theme\": {\n"
                "    \"z\": 1,\n"
                "    \"a\": [\n"
                "      true,\n"
                "      {}\n"
                "    ]\n"
                "  },\n"
                "  \"token\": \"t\",\n"
                "  \"wallpaper\": null\n"
                "}");
  // The extra key survives a later save, too.
  ASSERT_TRUE(c->Save().ok());
  EXPECT_NE(text().find("\"theme\""), std::string::npos);
}

TEST_F(ConfigFile, WrongTypesKeepDefaultsAndOtherFieldsAreTaken) {
  // A wrong type costs only its own field: the numeric name and the port given as text fall back
  // to defaults, and the rest is taken.
  write(R"({"name":7,"port":"5000","autoAccept":true,"id":"keep-me","wallpaper":{"file":"w.png","v":3},
           "manualPeers":[{"ip":"10.0.0.2","port":47777}]})");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Port, 47777);
  EXPECT_TRUE(c->AutoAccept);
  EXPECT_EQ(c->ID, "keep-me");
  EXPECT_FALSE(c->Name.empty());
  ASSERT_TRUE(c->wallpaper.has_value());
  EXPECT_EQ(c->wallpaper->V, 3);
  ASSERT_EQ(c->ManualPeers.size(), 1u);
  EXPECT_EQ(c->ManualPeers[0].IP, "10.0.0.2");
}

TEST_F(ConfigFile, AcceptChoiceOfNewOlderAndCurrentFiles) {
  struct Case {
    std::string file;  // "" : no file yet
    std::string acceptFrom;
    bool autoAccept;
  } cases[] = {
      {"", "trusted", false},  // a new installation
      {R"({"autoAccept":true})", "anyone", true},
      {R"({"autoAccept":false})", "ask", false},
      {R"({})", "ask", false},
      {R"({"autoAccept":true,"acceptFrom":"trusted"})", "trusted", false},
      {R"({"autoAccept":true,"acceptFrom":"nobody"})", "anyone", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    if (!c.file.empty()) write(c.file);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->acceptFrom(), c.acceptFrom) << c.file;
    EXPECT_EQ(cfg->AutoAccept, c.autoAccept) << c.file;
    // Written back, the older key keeps saying whether it is "anyone".
    ASSERT_TRUE(cfg->Save().ok());
    EXPECT_NE(text().find(std::string("\"autoAccept\": ") + (c.autoAccept ? "true" : "false")),
              std::string::npos)
        << c.file;
  }
}

TEST_F(ConfigFile, DamagedFileIsKeptAsideBeforeTheDefaultsReplaceIt) {
  write("{\"token\": \"old-secret\", ");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  // Nothing is salvaged from text that does not parse, not even the token that can be read in it.
  EXPECT_NE(c->Token, "old-secret");
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.sub("state"))) {
    std::string n = e.path().filename().string();
    // The kept copy has a changing ending after this prefix, so it is searched for instead of
    // opened by name.
    if (n.starts_with("config.json.bad-"))
      kept = *readFile(e.path().string()) == "{\"token\": \"old-secret\", ";
  }
  EXPECT_TRUE(kept);
}

// A file that is there but cannot be read is not a first start: replacing
// it would change the token every paired device holds.
TEST_F(ConfigFile, UnreadableFileStopsTheStartAndIsLeftAlone) {
  // A folder in its place fails the read as a disk error would (permissions
  // do not stop the root user tests may run as).
  std::filesystem::create_directories(path());
  auto c = LoadConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message.starts_with("Không đọc được " + path() + " (")) << c.error().message;
  EXPECT_TRUE(c.error().message.ends_with("). Hãy sửa quyền truy cập của tệp rồi mở lại Wayfern."));
  EXPECT_TRUE(std::filesystem::is_directory(path()));
  std::filesystem::remove(path());
  // A link to nowhere is there too.
  std::filesystem::create_symlink(dir.sub("nowhere"), path());
  // Opening a dangling link fails with the same error as a missing file. A load that went by that
  // error alone would take this for a first start and write a new config.
  EXPECT_FALSE(LoadConfig().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
}

// An override in the environment is for the runs that set it: the file
// keeps its own values, and a run without the variable gets them back.
TEST_F(ConfigFile, EnvironmentOverridesLastOnlyWhileSet) {
  write(R"({"port":6000,"saveDir":")" + dir.sub("mine") + R"("})");
  {
    test::ScopedEnv port("WF_PORT", "5000");
    test::ScopedEnv other("WF_SAVE_DIR", dir.sub("elsewhere"));
    auto c = LoadConfig();
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->Port, 5000);
    EXPECT_EQ(c->SaveDir, dir.sub("elsewhere"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.sub("elsewhere")));
    c->Name = "Bàn";  // a setting saved during the run
    ASSERT_TRUE(c->Save().ok());
    EXPECT_NE(text().find("\"port\": 6000"), std::string::npos) << text();
    // A folder chosen in the settings while an override is set is kept.
    c->SaveDir = dir.sub("chosen");
    c->fileSaveDir.reset();
    ASSERT_TRUE(c->Save().ok());
  }
  ::unsetenv("WF_SAVE_DIR");
  auto back = LoadConfig();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Port, 6000);
  EXPECT_EQ(back->Name, "Bàn");
  EXPECT_EQ(back->SaveDir, dir.sub("chosen"));
  EXPECT_FALSE(back->filePort || back->fileSaveDir);
  test::ScopedEnv empty("WF_PORT", "");  // empty is unset
  EXPECT_EQ(LoadConfig()->Port, 6000);
}

TEST_F(ConfigFile, PortsNoSocketCanHaveAreRefused) {
  // 2^32 + 47777 would be truncated to 47777 when listening or connecting.
  write(R"({"port":4294967297,"manualPeers":[{"ip":"10.0.0.5","port":4294967297},)"
        R"({"ip":"10.0.0.6","port":0},{"ip":"10.0.0.7","port":65535}]})");
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Port, 47777);  // as if the value had the wrong type
  ASSERT_EQ(c->ManualPeers.size(), 1u);
  EXPECT_EQ(c->ManualPeers[0].IP, "10.0.0.7");
  EXPECT_EQ(c->ManualPeers[0].Port, 65535);
  for (const char* bad : {"65536", "99999", "4294967297", "0", "-3", "abc", "12x"}) {
    test::ScopedEnv port("WF_PORT", bad);
    auto refused = LoadConfig();
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message,
              std::string("WF_PORT=") + bad + " không phải là cổng hợp lệ. Hãy đặt một số từ 1 đến 65535.");
  }
}

TEST_F(ConfigFile, ExistingPermissionsAreKept) {
  ASSERT_TRUE(LoadConfig().ok());
  ::chmod(path().c_str(), 0640);
  ASSERT_TRUE(LoadConfig().ok());
  struct stat st {};
  ::stat(path().c_str(), &st);
  // 0640 differs from the 0600 of a new file, so replacing the file without carrying its mode over
  // would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigFile, KilledDuringSavesLeavesAWholeFile) {
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      Config mine = *c;
      for (int i = 0;; ++i) {
        // The length changes with every save, from 1000 to 7999 characters, so a file overwritten
        // in place could be caught cut short or with an old tail.
        mine.Name = std::string(static_cast<size_t>(1000 + i % 7000), 'n');
        (void)mine.Save();
      }
    }
    // The kill must land anywhere in a child process's save loop: real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 7));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up a save.
    kill(pid, SIGKILL);
    // Once the child has been waited for, nothing can write to the file while it is read.
    waitpid(pid, nullptr, 0);
    auto v = parseJSON(text());
    ASSERT_TRUE(v.ok()) << "round " << round;
    EXPECT_EQ(v->as_object().at("token").as_string(), c->Token);
  }
}

TEST(DefaultName, StripsLocalSuffix) {
  EXPECT_EQ(defaultNameFrom("Studio.local"), "Studio");
  EXPECT_EQ(defaultNameFrom("Studio.LOCAL"), "Studio");
  EXPECT_EQ(defaultNameFrom("Studio"), "Studio");
  // Without its suffix ".local" has nothing left, so it must get the same fallback name as an
  // empty host name.
  EXPECT_EQ(defaultNameFrom(".local"), defaultNameFrom(""));
  EXPECT_FALSE(defaultNameFrom("").empty());
}

}  // namespace
}  // namespace wf
