// The "dir" of a received file: which inputs are refused, where the others
// land, and that the save folder's links and files are never gone through.
#include "core/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace wf {
namespace {

using test::TempDir;

// Where a file with that dir lands, relative to a fresh save folder, or
// "400" when the dir is refused.
std::string landing(const std::string& dir) {
  TempDir save;
  Result<std::vector<std::string>> parts = ParseDir(dir);
  if (!parts) return std::to_string(parts.error().status);
  FolderTree tree(save.path());
  Result<std::string> at = tree.folderFor(*parts);
  if (!at) return "error: " + at.error().message;
  std::string rel = at->substr(save.path().size());
  // Whatever was asked, the result is the save folder or a folder in it.
  EXPECT_TRUE(rel.empty() || rel.front() == '/') << rel;
  EXPECT_EQ(std::filesystem::weakly_canonical(*at).string().rfind(save.path(), 0), 0u) << *at;
  return rel.empty() ? "" : rel.substr(1);
}

TEST(ReceivedFolders, DirInputsLandInsideTheSaveFolderOrAreRefused) {
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Trip", "Trip"},
      {"Trip/2026/day 1", "Trip/2026/day 1"},
      {"Chuyến đi/Ngày 1", "Chuyến đi/Ngày 1"},
      {"Trip/a:b*c", "Trip/a_b_c"},
      {"Trip/a\\..\\b", "Trip/a_.._b"},
      {"Trip/..a/b..", "Trip/..a/b"},
      {"Trip/CON", "Trip/_CON"},
      {"Trip/ . ", "Trip/file"},
      {"Trip/x.wfpart", "Trip/x.wfpart_"},
      {"C:/Windows", "C_/Windows"},
      {"/etc", "400"},
      {"\\\\server\\share", "400"},
      {"Trip/../../etc", "400"},
      {"../x", "400"},
      {"./Trip", "400"},
      {"Trip/.", "400"},
      {"Trip//a", "400"},
      {"Trip/", "400"},
      {std::string("Trip/a\0b", 8), "400"},
      {std::string(1025, 'a'), "400"},
      {std::string(1024, 'a'), std::string(180, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(landing(c.dir), c.want) << c.dir;

  std::string deep32, deep33;
  for (int i = 0; i < 32; ++i) deep32 += (i ? "/d" : "d");
  deep33 = deep32 + "/d";
  EXPECT_EQ(landing(deep32), deep32);
  EXPECT_EQ(landing(deep33), "400");
  EXPECT_EQ(ParseDir("../x").error().message, "Đường dẫn thư mục có phần rỗng, \".\" hoặc \"..\"");
}

TEST(ReceivedFolders, OneSendKeepsOneFreeTopFolderAndNeverFollowsLinks) {
  TempDir save;
  TempDir outside;
  // "Trip" is taken by a folder, "Trip (1)" by a link out of the save folder
  // and "Trip (2)" by a file: the send gets "Trip (3)".
  ASSERT_EQ(::mkdir(save.sub("Trip").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), save.sub("Trip (1)").c_str()), 0);
  save.put("Trip (2)");
  FolderTree tree(save.path());
  auto at = tree.folderFor({"Trip", "2026"});
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(*at, save.sub("Trip (3)/2026"));
  // Later files of the same send find the same top folder.
  EXPECT_EQ(*tree.folderFor({"Trip"}), save.sub("Trip (3)"));
  EXPECT_EQ(*tree.folderFor({"Trip", "2026", "day 1"}), save.sub("Trip (3)/2026/day 1"));
  EXPECT_EQ(tree.tops(), (std::map<std::string, std::string>{{"Trip", "Trip (3)"}}));

  // Inside the send's folder, a link or a file in the way of a subfolder is
  // passed over for a free name, and what it points at stays untouched.
  ASSERT_EQ(::symlink(outside.path().c_str(), save.sub("Trip (3)/link").c_str()), 0);
  save.put("Trip (3)/plain");
  EXPECT_EQ(*tree.folderFor({"Trip", "link"}), save.sub("Trip (3)/link (1)"));
  EXPECT_EQ(*tree.folderFor({"Trip", "plain", "x"}), save.sub("Trip (3)/plain (1)/x"));
  // A folder of this send swapped for a link afterwards is not gone through.
  ASSERT_EQ(::rename(save.sub("Trip (3)/2026").c_str(), save.sub("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), save.sub("Trip (3)/2026").c_str()), 0);
  EXPECT_EQ(*tree.folderFor({"Trip", "2026", "day 1"}), save.sub("Trip (3)/2026 (1)/day 1"));
  EXPECT_TRUE(outside.names().empty());

  // Another send of a folder with the same name gets the next free one.
  FolderTree second(save.path());
  EXPECT_EQ(*second.folderFor({"Trip"}), save.sub("Trip (4)"));
}

}  // namespace
}  // namespace wf
