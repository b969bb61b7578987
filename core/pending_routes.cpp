// Endpoints of subsystems that are not built yet. Each answers like an
// unknown path, so clients see a clean 404 until the subsystem lands.
#include "core/server.h"

namespace wf {
namespace {
Status notYet(net::ResponseWriter& w) {
  writeJSON(w, 404, json::object{{"error", "Không tìm thấy"}});
  return {};
}
}  // namespace

Status Server::stageFiles(net::ResponseWriter& w, net::Request&) { return notYet(w); }
Status Server::stageRoute(net::ResponseWriter& w, net::Request&, const std::string&, bool) { return notYet(w); }

void Server::sweepTablesLocked(SteadyClock::time_point now) { sweepSessionsLocked(now); }

}  // namespace wf
