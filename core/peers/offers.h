#pragma once
// The receiving side of the peer transfer protocol: offers waiting for the
// person at this computer, and the sessions that accepted offers become.
//
// The tables are kept by the offer desk (offer_desk.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/folders.h"
#include "core/json.h"
#include "core/net/wakeup.h"
#include "core/timers.h"

namespace wf {

inline constexpr size_t kMaxOfferFiles = 5000;
inline constexpr size_t kSenderIdLimit = 64;
inline constexpr size_t kSenderNameLimit = 60;
inline constexpr size_t kSenderOsLimit = 20;
inline constexpr const char* kSenderFallbackOs = "other";
inline constexpr std::chrono::hours kSessionIdle{6};

// Who offers.
struct Sender {
  std::string ID;
  std::string Name;
  std::string OS;
  int64_t Port = 0;
  // The certificate the offer came with ("" for plain HTTP): the session's
  // uploads must come with the same one.
  std::string Fp;
};

// One offered file. Sizes stay numbers as received: a fractional size is
// accepted with the offer and refused when the file is started.
struct FileInfo {
  std::string Name;
  double Size = 0;
  // The file's folder inside the sent folder, cleaned ("Trip/2026"); "" for
  // a loose file.
  std::string Dir{};
  json::object toJson() const;
};

// What host pages and the desktop are told of an offer's files: bounded
// however long the list is (the whole list is asked for separately).
inline constexpr size_t kOfferSummaryFiles = 50;
struct OfferSummary {
  size_t count = 0;
  double totalSize = 0;
  std::vector<FileInfo> first;  // the first kOfferSummaryFiles files, in order
  // Adds "count", "totalSize" and "files" (the first ones) to o.
  void addTo(json::object& o) const;
};
OfferSummary SummarizeFiles(const std::vector<FileInfo>& files);
// The sent folders of a file list (anything with Dir and Size), in order of
// first appearance: for each top folder its "name", file "count" and total
// "size". Empty when every file is loose.
template <class File>
json::array folderSummary(const std::vector<File>& files) {
  struct Folder {
    std::string name;
    int64_t count = 0;
    double size = 0;
  };
  std::vector<Folder> folders;
  std::map<std::string, size_t> at;
  for (const auto& f : files) {
    if (f.Dir.empty()) continue;
    std::string top = f.Dir.substr(0, f.Dir.find('/'));
    auto [it, fresh] = at.try_emplace(top, folders.size());
    if (fresh) folders.push_back(Folder{top});
    Folder& folder = folders[it->second];
    ++folder.count;
    folder.size += static_cast<double>(f.Size);
  }
  // Bounded like the list of files: a hostile offer may name a folder per file.
  json::array out;
  for (const auto& f : folders) {
    if (out.size() == kOfferSummaryFiles) break;
    out.push_back(json::object{{"name", f.name}, {"count", f.count}, {"size", f.size}});
  }
  return out;
}

// "Trip — 2.000 tệp, 1,2 GB" when every file is in one sent folder, else
// "2.000 tệp".
std::string offerSummaryText(const std::vector<FileInfo>& files);
// The same with the size always said, for a notice: "3 tệp, 1,2 MB".
std::string offerNoticeText(const std::vector<FileInfo>& files);

struct Offer {
  std::string id;
  Sender from;
  std::string ip;  // the address it came from
  std::vector<FileInfo> files;
  double totalSize = 0;
  // A text offer carries its text and no files; accepting it opens no
  // session: the text is already here.
  std::string text;
  int64_t atMs = 0;  // arrival, ms since the epoch
  std::chrono::milliseconds timeout{60'000};
  TimerHandle timer;

  // The one answer, set once by whoever decides.
  std::mutex resultMu;
  std::optional<json::object> result;
  net::WakeFd signal;  // signalled once the answer is set

  // The offer as host pages see it: its files summarised.
  json::object toPublic() const;
  OfferSummary summary() const { return SummarizeFiles(files); }
};

struct Session {
  std::string id;
  Sender from;
  std::vector<FileInfo> files;  // a file's index here is its number on the wire
  std::set<int> done;
  std::chrono::steady_clock::time_point touched;
  // The folders made for this send's files; its top folder names are chosen
  // once, by the first file that reaches each.
  std::shared_ptr<FolderTree> folders;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace wf
