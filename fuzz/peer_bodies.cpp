// The JSON bodies that strangers may send without a token: a peer's offer
// and a pairing request. Their handlers read the body inline; this target
// drives the same reader and the same field conversions they apply (the
// loose conversions, the name and length caps, the port and file names), so
// every value a stranger can put there goes through the code that turns it
// into ours. (The client id pattern and the "accept" truthiness live with
// their handlers, which need the whole core, and have their own tests.)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/naming.h"
#include "core/peers/discovery.h"
#include "core/peers/offers.h"
#include "core/text.h"
#include "core/values.h"
#include "fuzz/fuzz_util.h"

namespace {

const wf::json::object& asObject(const wf::json::value* v) {
  static const wf::json::object empty;
  return v && v->is_object() ? v->as_object() : empty;
}

void offerBody(const wf::json::object& b) {
  const wf::json::object& from = asObject(wf::field(b, "from"));
  std::string id = wf::cutRunes(wf::jsString(wf::field(from, "id")), wf::kSenderIdLimit);
  std::string name = wf::cutRunes(
      wf::withoutFormatControls(wf::truthyString(wf::field(from, "name"), wf::kPeerFallbackName)),
      wf::kSenderNameLimit);
  if (name.empty()) name = wf::kPeerFallbackName;
  FUZZ_CHECK(wf::withoutFormatControls(name) == name);
  std::string os =
      wf::cutRunes(wf::truthyString(wf::field(from, "os"), wf::kSenderFallbackOs), wf::kSenderOsLimit);
  FUZZ_CHECK(wf::runeCount(id) <= wf::kSenderIdLimit && wf::isValidUTF8(id));
  FUZZ_CHECK(!name.empty() && wf::runeCount(name) <= wf::kSenderNameLimit);
  FUZZ_CHECK(!os.empty() && wf::runeCount(os) <= wf::kSenderOsLimit);
  int64_t port = wf::TruncatePort(wf::jsNumber(wf::field(from, "port")));
  if (wf::PortTooLarge(port)) return;  // refused
  const wf::json::value* files = wf::field(b, "files");
  if (!files || !files->is_array()) return;
  size_t used = std::min(files->as_array().size(), wf::kMaxOfferFiles);
  for (size_t i = 0; i < used; ++i) {
    const wf::json::object& f = asObject(&files->as_array()[i]);
    FUZZ_CHECK(!wf::SanitizeName(wf::jsString(wf::field(f, "name"))).empty());
    double size = wf::jsNumber(wf::field(f, "size"));
    (void)(std::isnan(size) || size <= 0);
  }
}

void pairBody(const wf::json::object& b) {
  std::string client = wf::cutRunes(wf::jsString(wf::field(b, "client")), 64);
  FUZZ_CHECK(wf::runeCount(client) <= 64);
  std::string name =
      wf::cutRunes(wf::trimSpace(wf::withoutFormatControls(wf::jsString(wf::field(b, "name")))), 40);
  FUZZ_CHECK(wf::runeCount(name) <= 40 && wf::isValidUTF8(name));
  (void)wf::jsString(wf::field(b, "os"));
  (void)wf::truthyString(wf::field(b, "accept"), "");
  (void)wf::jsString(wf::field(b, "id"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = wf::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || !v->is_object()) return 0;
  offerBody(v->as_object());
  pairBody(v->as_object());
  return 0;
}
