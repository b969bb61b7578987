// The HTTP face of the upload store: create or resume, list, chunk, status
// and cancel, plus the hooks that turn the store's movements into "incoming"
// events for the host pages. Guests never see "incoming".
#include <cmath>

#include "core/folders.h"
#include "core/hub/server.h"
#include "core/intake/guests.h"
#include "core/intake/upload_store.h"
#include "core/naming.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr const char* kBadMethod = "Phương thức không hỗ trợ";
constexpr const char* kUnknownUpload = "Không tìm thấy phiên tải lên (có thể máy tính đã khởi động lại)";
// Longer keys are cut, not refused: the client builds them from file
// metadata and the prefix still tells files apart.
constexpr size_t kMaxKeyRunes = 200;

}  // namespace

json::array Server::pendingUploadsJson(const std::string& owner) {
  json::array out;
  for (const auto& st : uploads_->pendingFor(owner)) out.push_back(st.toJson());
  return out;
}

Status Server::guestUploadList(Call& c) {
  writeJSON(c.w, 200, pendingUploadsJson("guest:" + c.guest->id));
  return {};
}

Status Server::guestUploadCreate(Call& c) { return createUpload(c, "guest:" + c.guest->id, c.guest->name); }

Status Server::guestUploadItem(Call& c) { return uploadItem(c, "guest:" + c.guest->id, c.params.get("id")); }

Status Server::createUpload(Call& c, const std::string& owner, const std::string& from) {
  const json::object& b = c.body;
  const json::value* nameV = field(b, "name");
  std::string name = SanitizeName(nameV ? jsString(nameV) : "file");
  double size = jsNumber(field(b, "size"));
  double lastModified = jsNumber(field(b, "lastModified"));
  if (std::isnan(lastModified)) lastModified = 0;
  std::string key;
  // Only a text is a resume key; anything else starts a fresh upload.
  if (const json::value* k = field(b, "key"); k && k->is_string())
    key = cutRunes(k->as_string(), kMaxKeyRunes);

  // A file of a sent folder goes into that send's folders; one that resumes
  // stays in the folder it started in.
  Result<std::vector<std::string>> parts = ParseDir(jsString(field(b, "dir")));
  if (!parts) return parts.takeError();
  std::string dir = saveDir();
  if (!parts->empty() && !uploads_->resumable(owner, key, size)) {
    Result<std::string> made = folderSends_.folderFor(owner, *parts, dir);
    if (!made) return made.takeError();
    dir = *made;
  }
  auto up = uploads_->init(owner, key, dir, name, from, size, lastModified);
  if (!up) return up.takeError();
  writeJSON(c.w, 200, uploads_->status(*up).toJson());
  return {};
}

bool Server::unfinishedUploadInto(const std::string& owner, const std::string& folder) {
  const std::string below = folder + "/";
  for (const auto& st : uploads_->pendingFor(owner)) {
    UploadPtr up = uploads_->get(st.id, owner);
    if (up && (up->Dir == folder || up->Dir.starts_with(below))) return true;
  }
  return false;
}

// GET (and HEAD), POST and DELETE of one upload: its status, a chunk, its
// cancel.
Status Server::uploadItem(Call& c, const std::string& owner, const std::string& id) {
  UploadPtr up = uploads_->get(id, owner);
  if (!up) return httpError(404, kUnknownUpload);
  if (c.r.method == "POST") {
    // An absent offset reads as "" and so as 0: the file starts over.
    json::value raw(c.r.query.get("offset"));
    auto st = uploads_->writeChunk(up, c.r, jsNumber(&raw));
    if (!st) return st.takeError();
    writeJSON(c.w, 200, st->toJson());
    return {};
  }
  if (c.r.method == "DELETE") {
    uploads_->cancel(up, "Đã huỷ");
    return okAnswer(c.w);
  }
  if (c.r.method != "GET" && c.r.method != "HEAD") return httpError(405, kBadMethod);
  writeJSON(c.w, 200, uploads_->status(up).toJson());
  return {};
}

uploadHooks Server::makeUploadHooks() {
  uploadHooks h;
  h.onProgress = [this](const UploadPtr& up, int64_t received) {
    json::object o;
    o["from"] = up->From;
    o["id"] = up->ID;
    o["name"] = up->Name;
    o["received"] = received;
    o["size"] = up->Size;
    toHosts("incoming", o);
    folderSends_.touch(up->Owner);
  };
  h.onPaused = [this](const UploadPtr& up) {
    int64_t offset = uploads_->status(up).offset;
    json::object o;
    o["from"] = up->From;
    o["id"] = up->ID;
    o["name"] = up->Name;
    o["paused"] = true;
    o["received"] = offset;
    o["size"] = up->Size;
    toHosts("incoming", o);
  };
  h.onComplete = [this](const UploadPtr& up) { uploadComplete(up); };
  h.onCancel = [this](const UploadPtr& up, const std::string& reason) {
    json::object o;
    o["done"] = true;
    o["error"] = reason;
    o["id"] = up->ID;
    toHosts("incoming", o);
  };
  return h;
}

}  // namespace wf
