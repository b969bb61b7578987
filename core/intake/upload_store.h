#pragma once
// Resumable uploads. Every file that a guest or a peer sends to this machine
// is received through an upload: the sender creates the record, then sends the
// bytes in chunk requests that each say where they start. The store keeps
// exactly how many bytes are on disk in a hidden partial file
// ("." + id + ".wfpart" in the target folder), accepts a chunk only where it
// fits, lets the sender rewind, survives dropped connections, and moves the
// partial file onto a free name once the last byte is in.
//
// Uploads survive a restart, a power cut included: a journal in the state
// folder ("uploads.json", append_journal.h) names them. Its records are
// appended and flushed in groups: a creation is answered once its record is
// on the disk, without a lock that other uploads need. The bytes of a
// partial file are flushed every flush window (write_follower.h) and only
// then is the flushed size recorded. At start the journal is read before
// leftover partial files are cleaned, and every upload whose partial file is
// still there comes back. When the machine kept running since (the boot
// identity is the one recorded), the process died but the page cache kept
// every byte it wrote, so the file's size is what the core accepted;
// otherwise only the recorded flushed size is sure, and the file is cut
// back to it. Either way the offset never covers bytes that may be torn.
//
// Placement and the history form one step: before a finished file is
// renamed into place its final path is recorded (after its data is
// flushed); a start that finds such a record completes what a cut
// interrupted (the rename, or the history entry, through completeRestored).
// Finished uploads stay in the journal for doneTtl so that a sender asking
// after a restart hears "done".
//
// Every received file gets its SHA-256, computed while the bytes arrive: a
// helper thread of the upload reads the freshly written pages back (the
// bytes may have been spliced from the socket without passing through this
// process) and another flushes the file to the disk in large windows, so
// the flush before the file is announced is short. They outlive chunk
// requests, so the end of a chunk waits for neither (write_follower.h).
//
// Locks and threads:
// - mu_ guards the map and the mutable fields of every Upload (offset, state,
//   result, touched, active). It is never held during file I/O on a body,
//   while waiting for a permit, or while a hook runs, so hooks may call
//   status() and result(). It is never taken inside the configuration mutex.
// - Each Upload has a one-slot permit, fair in arrival order: it serialises
//   chunk writers, truncation and completion for that upload, and the
//   background deletion after a cancel takes it too, so a partial file is
//   never deleted while a writer is inside it. The placement lock is taken
//   inside finalize while the permit is held.
// - Callers: request threads (init, get, status, pendingFor, writeChunk,
//   cancel), the server's periodic sweep on the timer thread (sweep, and
//   cancel from it), and one short thread per cancelled upload for the
//   deletion.
// - The journal's lock is a leaf taken inside mu_ (records are queued under
//   mu_, so their order is the order of the changes). Waiting for records
//   to reach the disk holds neither lock nor the placement lock.
// - An upload's digest belongs to the permit holder and, while they run, to
//   the upload's helper threads (WriteFollower), which the permit holder
//   stops before it touches the digest itself.
// - Hooks run on the thread that caused them: onProgress, onPaused and
//   onComplete on the request thread (onComplete of an empty file inside
//   init), onCancel on the caller of cancel, the sweep included.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/digest.h"
#include "core/fsutil.h"
#include "core/intake/append_journal.h"
#include "core/intake/write_follower.h"
#include "core/json.h"
#include "core/net/http.h"
#include "core/result.h"
#include "core/thread_group.h"

namespace wf {

namespace net {
class Connection;
}

// The public view of an upload.
struct UploadStatus {
  std::string id;
  std::string name;  // the wanted name while active, the final name once done
  int64_t size = 0;
  int64_t offset = 0;
  bool done = false;
  int64_t saved = 0;   // size of the final file on disk; sent only when done
  std::string sha256;  // of the final file, lower-case hex; sent only when done

  json::object toJson() const;
};

struct UploadResult {
  std::string path;  // final path
  std::string name;  // its final component
  int64_t size = 0;  // size on disk
  std::string sha256;
};

// A binary semaphore whose waiters get it in arrival order (a ticket lock):
// a writer that arrived first is never overtaken by a later one.
class FifoPermit {
 public:
  void acquire();
  // Takes the permit only when no one holds it or waits for it.
  bool tryAcquire();
  void release();

 private:
  std::mutex mu_;  // guards next_ and serving_
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

class Uploads;

// A peer session (core/peers/offers.h); the store only carries it back to
// the completion hook.
struct Session;
using SessionPtr = std::shared_ptr<Session>;

class Upload {
 public:
  enum class State { Active, Done, Cancelled };

  Upload(std::string id, std::string owner, std::string key, std::string dir, std::string name, int64_t size,
         int64_t lastModified, std::string from, SessionPtr session, int index);

  // Fixed at creation; readable without a lock.
  const std::string ID;
  // "guest:" + guest id or "session:" + peer session id; every lookup by id
  // compares it.
  const std::string Owner;
  // The sender's resume key; empty means init never finds this upload again.
  const std::string Key;
  const std::string Dir;   // target folder
  const std::string Name;  // wanted name, already cleaned
  const int64_t Size;
  const int64_t LastModified;  // ms since the epoch, 0 when unknown
  const std::string From;      // sender's display name
  const std::string partPath;  // Dir/.<ID>.wfpart
  // The peer session this file belongs to (opaque here) and the file's index
  // in its offer; none and 0 for guests. Set before the upload can complete.
  const SessionPtr session;
  const int index;

 private:
  friend class Uploads;
  // Guarded by Uploads::mu_.
  int64_t offset_ = 0;  // bytes confirmed on disk, never above Size
  State state_ = State::Active;
  std::optional<UploadResult> result_;
  std::chrono::steady_clock::time_point touched_;
  // The connection whose request is writing into this upload right now.
  std::shared_ptr<net::Connection> active_;

  FifoPermit permit_;
  // Digest of the partial file's bytes [0, hashed_). Owned by the permit
  // holder. Behind the offset until it catches up from the file.
  Sha256 digest_;
  int64_t hashed_ = 0;
  // Bytes of the partial file known to be flushed to the disk.
  int64_t flushed_ = 0;
  // Guarded by Uploads::mu_: the flushed size the journal holds (or is
  // about to), never above what is really flushed; and, once done, whether
  // the history lists the file.
  int64_t durable_ = 0;
  bool listed_ = false;
  // Hashes and flushes behind the writers; destroyed first, so its helpers
  // end before what they use.
  WriteFollower follower_{partPath, digest_, hashed_, flushed_};
};

using UploadPtr = std::shared_ptr<Upload>;

// What the rest of the system does when uploads move. Any may be empty.
struct uploadHooks {
  // received: absolute bytes in the partial file (chunk start + this request).
  std::function<void(const UploadPtr&, int64_t received)> onProgress;
  // A chunk request failed while the upload was still active.
  std::function<void(const UploadPtr&)> onPaused;
  // The file is in place under its final name.
  std::function<void(const UploadPtr&)> onComplete;
  // The upload was cancelled; reason is a user-readable text.
  std::function<void(const UploadPtr&, const std::string& reason)> onCancel;
};

// Free space of the file system holding a folder, in bytes.
struct DiskSpace {
  int64_t available = 0;  // usable by this process
  int64_t total = 0;
};
// nullopt when the reading failed; the store then does not check.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::string& dir)>;
std::optional<DiskSpace> statDiskSpace(const std::string& dir);
// Space kept free on every volume so that saving the configuration and the
// history still works when received files fill the disk: 1 % of the volume,
// at most 1 GiB.
int64_t diskReserve(int64_t total);

struct UploadsOptions {
  const Clock* clock = &systemClock();
  std::chrono::milliseconds doneTtl{3'600'000};   // finished uploads stay addressable this long
  std::chrono::milliseconds idleTtl{86'400'000};  // unconnected active uploads are cancelled after this
  std::chrono::milliseconds readIdle{60'000};     // a body read waits at most this long for a byte
  DiskSpaceFn diskSpace = statDiskSpace;
  // Free space is checked before every this many bytes of a body.
  int64_t spaceCheckEvery = 4 << 20;
  // The journal of unfinished uploads ("uploads.json" in the state folder);
  // empty keeps uploads in memory only.
  std::string journal;
  // Bytes of a partial file between two flushes: a power cut costs an
  // unfinished upload at most about this much.
  int64_t flushWindow = int64_t{256} << 20;
  // Unfinished uploads one sender (a guest, a peer session) may have, and
  // all senders together.
  size_t maxPendingPerOwner = 500;
  size_t maxPending = 5000;
  // The identity of this boot (bootIdentity in core/fsutil.h).
  std::function<std::string()> bootId = bootIdentity;
};

inline constexpr const char* kReasonExpired = "Hết hạn sau 24 giờ không gửi tiếp";
inline constexpr const char* kReasonPartGone =
    "Tệp tạm đang nhận đã bị xoá khỏi máy tính, cần gửi lại từ đầu";
inline constexpr const char* kTooManyPending =
    "Thiết bị này đang có quá nhiều tệp gửi dở, hãy gửi xong hoặc huỷ bớt rồi gửi tiếp";
inline constexpr const char* kTooManyPendingTotal =
    "Máy tính đang nhận quá nhiều tệp dở dang, hãy thử lại sau";
inline constexpr const char* kNoSpace = "Không đủ dung lượng trống trên máy tính để nhận tệp này";

class Uploads {
 public:
  // Restores the uploads of the journal. No hook runs for restored uploads.
  explicit Uploads(uploadHooks hooks, UploadsOptions opts = {});
  // Waits for background deletions.
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Creates an upload, or returns the active one of the same owner, key and
  // size (the sender resumes). size and lastModified come from JSON. An empty
  // file is complete (and onComplete has run) before this returns.
  Result<UploadPtr> init(const std::string& owner, const std::string& key, const std::string& dir,
                         const std::string& name, const std::string& from, double size, double lastModified,
                         SessionPtr session = nullptr, int index = 0);
  // The active upload that init would resume for owner, key and size; null
  // when init would start a new one.
  UploadPtr resumable(const std::string& owner, const std::string& key, double size);
  // The upload with that id, only when it belongs to owner.
  UploadPtr get(const std::string& id, const std::string& owner);
  UploadStatus status(const UploadPtr& up);
  // Final path, name and size once done.
  std::optional<UploadResult> result(const UploadPtr& up);
  // Status of every active upload of owner, in no particular order.
  std::vector<UploadStatus> pendingFor(const std::string& owner);
  // Writes the request body into the partial file at offset (which comes
  // from the query text). errDisconnected when the body stopped arriving or
  // another request or a cancel took over. A chunk that completes the file
  // and carries the sender's digest (kDigestHeader) is compared with it
  // before the file is placed; a mismatch sends the upload back to 0.
  Result<UploadStatus> writeChunk(const UploadPtr& up, net::Request& req, double offset);
  // Cancels an active upload; nothing for any other state.
  void cancel(const UploadPtr& up, const std::string& reason);
  // Forgets finished uploads after doneTtl and cancels idle ones after
  // idleTtl. The owner calls it from its periodic sweep.
  void sweep();
  // Flushes every unfinished partial file that no chunk is writing and
  // records its size, then the rest of the journal, so that a clean stop
  // (and the reboot after it) keeps those bytes and every change. Runs at
  // destruction, and from the owner's stop when the process exits without
  // destroying the store.
  void flushAll();
  // Waits until every partial-file deletion started so far has finished.
  void waitForDeletions();
  // File names of the partial files that active uploads own, so that the
  // cleaning at start spares them.
  std::vector<std::string> partialNames();
  // The history holds the finished file's entry on the disk: a start no
  // longer lists it again.
  void listed(const UploadPtr& up);
  // Uploads that a start found placed but not yet in the history (a cut came
  // between the two): list runs for each, then the journal records them as
  // listed. The owner calls it once its history is loaded.
  void completeRestored(const std::function<void(const UploadPtr&)>& list);

 private:
  Status pipeInto(const UploadPtr& up, net::Request& req, int64_t start, int64_t length);
  Status finalize(const UploadPtr& up, const std::string& expected = "");
  Status catchUpDigest(const UploadPtr& up, int64_t to);
  void restore();
  // The journal's whole state (the first line of the file); mu_ not held.
  json::array snapshot();
  // What the journal keeps of an upload (its "new" record, its snapshot line).
  static json::object journalEntry(const Upload& up, int64_t touchedMs);
  // Queues a journal record; mu_ held. 0 without a journal.
  uint64_t record(const json::object& rec);
  void waitJournal(uint64_t n);
  // The flushed size of an upload moved (up after a flush, down before a
  // rewind); the journal learns it before the caller goes on.
  void noteFlushed(Upload& up, int64_t to);
  uint64_t recordDurable(Upload& up, int64_t to);  // mu_ held
  void lowerDurable(Upload& up, int64_t to);
  void configureFollower(Upload& up);
  // Counts and the resume index of unfinished uploads; mu_ held.
  void addPending(const UploadPtr& up);
  void dropPending(const Upload& up);
  static std::string resumeKey(const std::string& owner, const std::string& key, int64_t size);

  Status checkSpace(const std::string& dir, int64_t growth);
  // After a failure with the partial file gone, cancels the upload; returns
  // the answer for the request then.
  std::optional<Error> cancelIfPartGone(const UploadPtr& up);
  void syncOffsetFromDisk(const UploadPtr& up);

  uploadHooks hooks_;
  UploadsOptions opts_;

  std::mutex mu_;  // guards uploads_, the counts and every Upload's mutable fields
  std::unordered_map<std::string, UploadPtr> uploads_;
  std::unordered_map<std::string, size_t> pendingByOwner_;
  // Unfinished uploads by owner, resume key and size, for init.
  std::unordered_map<std::string, UploadPtr> byKey_;
  size_t pendingTotal_ = 0;
  std::vector<UploadPtr> unlisted_;  // restored, placed, not yet in the history
  std::string boot_;
  std::unique_ptr<AppendJournal> journal_;  // its own lock is taken inside mu_, never around it

  ThreadGroup deletions_;  // cancelled uploads' partial files being removed
};

}  // namespace wf
