#pragma once
// Files handed to the core by the native app (or any program on this
// computer) to be sent as one batch: a stage. The send-to window lists them
// and the user picks a device; the core then sends them to a peer or queues
// them in a guest's outbox.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/peers/sender.h"

namespace wf {

inline constexpr size_t kStagePathLimit = 1000;
inline constexpr size_t kStageFileLimit = 5000;
inline constexpr int kStageMaxDepth = 8;
inline constexpr size_t kStageListed = 200;
inline constexpr std::chrono::hours kStageLifetime{1};
inline constexpr std::chrono::milliseconds kStageProgressSpacing{250};
// How long a receiver may take to answer an offer before the sender says it
// waits for the receiver's user.
inline constexpr std::chrono::milliseconds kAskingAfter{1000};

inline constexpr const char* kStageNothing = "Không có tệp nào để gửi";
inline constexpr const char* kStageExpired =
    "Danh sách tệp đã hết hạn. Hãy chọn lại tệp và bấm Gửi tới › Wayfern.";
inline constexpr const char* kStageBusy = "Đang gửi";
inline constexpr const char* kStageDeviceGone = "Thiết bị không còn trong mạng";

// Kept by the stage table (stage_table.h), under its mutex.
struct Stage {
  std::string id;
  std::vector<stageFile> files;
  std::chrono::steady_clock::time_point at;  // creation; the lifetime counts from here
  bool busy = false;                         // a send to a peer is running
};

// The regular files behind the given paths (the first kStagePathLimit of
// them), folders read depth-first in byte order of their entry names,
// hidden entries skipped, symbolic links followed, at most kStageFileLimit.
std::vector<stageFile> collectFiles(const std::vector<std::string>& paths);

// {"id","files" (the first 200 as {"name","size"} and, in a folder, "dir"),
// "count","totalSize"}, and "folders" as folderSummary gives them when a
// folder was staged.
json::object StagePublic(const Stage& s);
int64_t stageTotal(const Stage& s);

}  // namespace wf
