// Staged files: collecting them, the stage endpoints, and sending a stage to
// a guest's outbox or to another core.
#include "core/peers/stages.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/folders.h"
#include "core/fsutil.h"
#include "core/peers/offers.h"

namespace wf {
namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A folder's files keep their place below it: dir is where path's entries
// go on the receiving side ("" for the paths given themselves).
void visit(const std::string& path, int depth, const std::string& dir, std::vector<stageFile>& out) {
  if (out.size() >= kStageFileLimit) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (depth > kStageMaxDepth) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n[0] == '.') continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string name = baseName(path);
    std::string inner = name.empty() ? dir : dir.empty() ? name : dir + "/" + name;
    // A folder too deep or too long for the receiver keeps its files in the
    // deepest folder that fits.
    if (!ParseDir(inner)) inner = dir;
    for (const auto& n : names) visit(joinPath(path, n), depth + 1, inner, out);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  int64_t mtime = statMtimeNs(st) / 1'000'000;
  out.push_back(stageFile{path, baseName(path), static_cast<int64_t>(st.st_size), mtime, dir});
}

}  // namespace

std::vector<stageFile> collectFiles(const std::vector<std::string>& paths) {
  std::vector<stageFile> out;
  size_t n = std::min(paths.size(), kStagePathLimit);
  for (size_t i = 0; i < n; ++i) {
    // Only the emptiness test trims: a name may really begin or end with a space.
    if (blank(paths[i])) continue;
    auto abs = absoluteClean(paths[i]);
    if (!abs) continue;
    visit(*abs, 0, "", out);
  }
  return out;
}

int64_t stageTotal(const Stage& s) {
  int64_t total = 0;
  for (const auto& f : s.files) total += f.Size;
  return total;
}

json::object StagePublic(const Stage& s) {
  json::array files;
  for (size_t i = 0; i < s.files.size() && i < kStageListed; ++i) {
    json::object f{{"name", s.files[i].Name}, {"size", s.files[i].Size}};
    if (!s.files[i].Dir.empty()) f["dir"] = s.files[i].Dir;
    files.push_back(std::move(f));
  }
  json::object o;
  o["id"] = s.id;
  o["files"] = std::move(files);
  // The window shows a staged folder as one row, however many files it has.
  if (json::array folders = folderSummary(s.files); !folders.empty()) o["folders"] = std::move(folders);
  o["count"] = static_cast<int64_t>(s.files.size());
  o["totalSize"] = stageTotal(s);
  return o;
}

}  // namespace wf
