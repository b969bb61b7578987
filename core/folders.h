#pragma once
// Received folders. A file that belongs to a sent folder carries "dir" on
// the wire: its folder relative to the folder that was sent, the sent
// folder's own name first ("Trip/2026/day 1"). ParseDir checks and cleans
// that text; a FolderTree turns it into real folders under the save folder
// for one send, choosing the top folder's name once ("Trip", or the first
// free "Trip (1)", ...) and keeping it for every file of that send.
//
// Nothing is ever written through a symbolic link or into something that is
// not a folder: every step below the save folder is opened without following
// links, and a name taken by anything but a folder is passed over for the
// next free one.
//
// Threads: ParseDir is pure. A FolderTree has one mutex that serialises its
// look-ups, so the files of one send that start together agree on the names.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace wf {

inline constexpr size_t kMaxDirComponents = 32;
inline constexpr size_t kMaxDirBytes = 1024;

// The cleaned components of a "dir" (empty for a loose file: absent or "").
// Refused with 400 and a text for people: an absolute path, an empty, "." or
// ".." component, a NUL, more than kMaxDirComponents components or more
// than kMaxDirBytes bytes. Each component is cleaned like a file name
// (SanitizeName); a backslash inside one is not a separator here and becomes
// "_".
Result<std::vector<std::string>> ParseDir(std::string_view dir);
// The components joined by "/".
std::string JoinDir(const std::vector<std::string>& parts);

// The folders of one send under one save folder.
class FolderTree {
 public:
  explicit FolderTree(std::string saveDir) : save_(std::move(saveDir)) {}

  // The absolute folder for files whose cleaned dir is parts (the save
  // folder itself for none), created when missing. The first file of a top
  // folder claims a new folder for it in the save folder (mkdir, so two sends
  // never share one); later ones find the same folder again.
  Result<std::string> folderFor(const std::vector<std::string>& parts);
  // Requested folder -> folder made, relative to the save folder, e.g.
  // "Trip" -> "Trip (1)", for every top folder chosen so far.
  std::map<std::string, std::string> tops() const;
  // Every folder made so far (requested -> made, relative), to keep across
  // a restart, and how many were made: a caller that saves them saves only
  // after a change.
  std::map<std::string, std::string> made() const;
  size_t changes() const;
  // Takes back what made() gave; nothing is checked until used.
  void restore(std::map<std::string, std::string> made);

 private:
  Result<std::string> resolve(const std::vector<std::string>& parts);

  const std::string save_;
  mutable std::mutex mu_;
  // Requested relative folder -> the relative folder made for it.
  std::map<std::string, std::string> made_;
  size_t changes_ = 0;
};

// A guest's uploads into one top folder are one send while they keep coming:
// a later pick of a folder with the same name, once the send has had no
// unfinished upload into it for this long, gets the next free name.
inline constexpr std::chrono::minutes kFolderSendIdle{10};

// The folder sends of guests, by guest (the upload owner) and top folder.
// The folders each send has made are kept in a file (rewritten whole and
// atomically when a send starts, makes a folder or ends), so that the files
// of a folder that a restart cut in two still land in one folder. The time
// of a send's last byte is written at most once a minute on its own: after
// a restart a send may count as idle up to that much sooner.
//
// Threads: any. saveMu_ serialises rewrites of the file and is taken before
// mu_; mu_ guards the table and is taken before a tree's own lock, nothing
// else. The busy function runs with neither held.
class FolderSends {
 public:
  // Whether owner still has an unfinished upload into folder (an absolute
  // path) or below it.
  using Busy = std::function<bool(const std::string& owner, const std::string& folder)>;
  FolderSends(const Clock& clock, Busy busy) : clock_(clock), busy_(std::move(busy)) {}

  // Keeps the sends in path, after taking back those it holds. Called once,
  // before serving.
  void keepIn(const std::string& path);

  // The absolute folder, created when missing, for owner's file with these
  // cleaned folder parts (not empty): in the running send of its top folder,
  // or in a new one under saveDir.
  Result<std::string> folderFor(const std::string& owner, const std::vector<std::string>& parts,
                                const std::string& saveDir);
  // A byte arrived for owner: every send of owner stays alive. (A guest
  // sends one file at a time, so what arrives belongs to a running send.)
  void touch(const std::string& owner);

 private:
  struct Send {
    std::shared_ptr<FolderTree> tree;
    std::string saveDir;
    Clock::TimePoint last;
  };
  using Key = std::pair<std::string, std::string>;  // owner, top folder asked for
  // The sends idle past kFolderSendIdle with no unfinished upload; mu_ not
  // held.
  std::vector<Key> idleSends();
  // Rewrites the file; saveMu_ and mu_ not held.
  void save();

  const Clock& clock_;
  const Busy busy_;
  std::mutex saveMu_;  // serialises rewrites of the file; taken before mu_
  std::string path_;   // set once before serving
  std::mutex mu_;
  std::map<Key, Send> sends_;
  Clock::TimePoint savedAt_{};  // when the file last took the sends' times; guarded by mu_
};

}  // namespace wf
