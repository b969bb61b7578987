// Discovery datagrams as anyone on the network may send them: decoded, turned
// into a peer and normalised the way the table stores it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/peers/discovery.h"
#include "core/text.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto p = wf::DecodePacket(bytes);
  if (!p) return 0;
  FUZZ_CHECK(wf::isValidUTF8(p->app) && wf::isValidUTF8(p->id) && wf::isValidUTF8(p->type));
  auto peer = wf::PeerFromPacket(*p, "10.0.0.2");
  FUZZ_CHECK(peer.ID == p->id);
  FUZZ_CHECK(wf::isValidUTF8(peer.Name));
  if (wf::PortTooLarge(peer.Port)) return 0;  // the datagram is dropped
  wf::Peer n = wf::NormalizePeer(std::move(peer));
  FUZZ_CHECK(n.Port >= 1 && n.Port <= 65535);
  FUZZ_CHECK(!n.Name.empty() && wf::runeCount(n.Name) <= wf::kPeerNameLimit);
  return 0;
}
