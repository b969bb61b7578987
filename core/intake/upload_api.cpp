// The HTTP face of the upload store: create or resume, list, chunk, status
// and cancel, plus the hooks that turn the store's movements into "incoming"
// events for the host pages. Guests never see "incoming".
#include <boost/regex.hpp>
#include <cmath>

#include "core/intake/guests.h"
#include "core/intake/naming.h"
#include "core/intake/upload_store.h"
#include "core/server.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr const char* kUnknownUpload = "Không tìm thấy phiên tải lên (có thể máy tính đã khởi động lại)";
constexpr const char* kBadMethod = "Phương thức không hỗ trợ";
// Longer keys are cut, not refused: the client builds them from file
// metadata and the prefix still tells files apart.
constexpr size_t kMaxKeyRunes = 200;

}  // namespace

json::array Server::pendingUploadsJson(const std::string& owner) {
  json::array out;
  for (const auto& st : uploads_->pendingFor(owner)) out.push_back(st.toJson());
  return out;
}

Status Server::guestUploads(net::ResponseWriter& w, net::Request& r, const Guest& g) {
  static const boost::regex idPath(R"(^/api/uploads/(\w+)$)");
  std::string owner = "guest:" + g.id;
  std::string from = g.name;
  if (r.path == "/api/uploads") {
    if (r.method == "POST") return createUpload(w, r, owner, from);
    if (r.method == "GET") {
      writeJSON(w, 200, pendingUploadsJson(owner));
      return {};
    }
    return httpError(405, kBadMethod);
  }
  boost::smatch m;
  if (!boost::regex_search(r.path, m, idPath)) return httpError(404, "Không tìm thấy");
  return uploadRoute(w, r, owner, m[1].str());
}

Status Server::createUpload(net::ResponseWriter& w, net::Request& r, const std::string& owner,
                            const std::string& from) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const json::object& b = *body;
  const json::value* nameV = field(b, "name");
  std::string name = SanitizeName(nameV ? jsString(nameV) : "file");
  double size = jsNumber(field(b, "size"));
  double lastModified = jsNumber(field(b, "lastModified"));
  if (std::isnan(lastModified)) lastModified = 0;
  std::string key;
  // Only a text is a resume key; anything else starts a fresh upload.
  if (const json::value* k = field(b, "key"); k && k->is_string())
    key = cutRunes(k->as_string(), kMaxKeyRunes);

  auto up = uploads_->init(owner, key, saveDir(), name, from, size, lastModified);
  if (!up) return up.takeError();
  writeJSON(w, 200, uploads_->status(*up).toJson());
  return {};
}

Status Server::uploadRoute(net::ResponseWriter& w, net::Request& r, const std::string& owner,
                           const std::string& id) {
  UploadPtr up = uploads_->get(id, owner);
  if (!up) return httpError(404, kUnknownUpload);
  if (r.method == "GET") {
    writeJSON(w, 200, uploads_->status(up).toJson());
    return {};
  }
  if (r.method == "POST") {
    // An absent offset reads as "" and so as 0: the file starts over.
    json::value raw(r.query.get("offset"));
    auto st = uploads_->writeChunk(up, r, jsNumber(&raw));
    if (!st) return st.takeError();
    writeJSON(w, 200, st->toJson());
    return {};
  }
  if (r.method == "DELETE") {
    uploads_->cancel(up, "Đã huỷ");
    writeJSON(w, 200, json::object{{"ok", true}});
    return {};
  }
  return httpError(405, kBadMethod);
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
