// The host's view of what this computer sent, and the end of a send that
// the host page ran through the relay (only the page knows how it ended).
#include "core/hub/server.h"
#include "core/intake/sent_history.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {

json::array Server::sentList() const {
  json::array out;
  for (const auto& e : sent_->All()) out.push_back(e.toJson());
  return out;
}

Status Server::hostSendDone(Call& c) {
  std::string outcome = jsString(field(c.body, "outcome"));
  if (outcome != kSentOk && outcome != kSentFailed && outcome != kSentCancelled)
    return httpError(400, "Kết quả không hợp lệ");
  std::string error = outcome == kSentFailed ? cutRunes(jsString(field(c.body, "error")), 300) : "";
  if (!sent_->Finish(jsString(field(c.body, "sentId")), outcome, error))
    return httpError(404, "Không tìm thấy");
  return okAnswer(c.w);
}

}  // namespace wf
