// Every route of the core, one line each: method, path pattern (see
// core/route_match.h), who may call it, what its body is, the endpoint, and
// what another method on the same path gets.
//
// Access: Public routes are answered before any token is asked for (the web
// files, the identity, what other cores call); Pairing routes are public but
// a request that changes something must carry X-WF-Client; Host routes are
// for the person at this computer (loopback), Guest routes for a phone or
// browser with the token, Both for either.
//
// Body: Json routes get the parsed object in Call::body before the endpoint
// runs (a bad body is answered 400 or 413 without it); TypedJson routes also
// refuse a body not typed as JSON (415); Stream routes read their own body;
// None routes ignore it.
//
// A path that starts with "/api/" is matched only by "/api/" patterns, so the
// web files never shadow the API. Method "*" takes every method: one upload's
// endpoint looks the upload up before it looks at the method, so a caller
// learns nothing of another's uploads from the answer; the stage paths
// answer any other method by whether the stage is still there.
#include "core/hub/routes.h"

#include "core/hub/server.h"

namespace wf {

const std::vector<Route>& Server::routes() {
  using A = Access;
  using B = Body;
  static const std::vector<Route> table = {
      // clang-format off
      {"GET",    "/{file*}",                          A::Public,  B::None,   &Server::serveStatic,       404},
      {"GET",    "/api/info",                         A::Public,  B::None,   &Server::info,              404},
      {"POST",   "/api/peer/offer",                   A::Public,  B::TypedJson, &Server::peerOffer,   404},
      {"POST",   "/api/peer/uploads",                 A::Public,  B::Json,   &Server::peerUploadCreate,  405},
      {"POST",   "/api/peer/uploads/",                A::Public,  B::Json,   &Server::peerUploadCreate,  405},
      {"*",      "/api/peer/uploads/{id:seg}{rest*}", A::Public,  B::Stream, &Server::peerUploadItem,    405},
      {"POST",   "/api/pair",                         A::Pairing, B::TypedJson, &Server::pairRequest, 404},
      {"GET",    "/api/pair/{id:hex32}",              A::Pairing, B::None,   &Server::pairStatus,        405},
      {"DELETE", "/api/pair/{id:hex32}",              A::Pairing, B::None,   &Server::pairCancel,        405},

      {"GET",    "/api/events",                       A::Host,    B::None,   &Server::hostEvents,        404},
      {"GET",    "/api/events",                       A::Guest,   B::None,   &Server::guestEvents,       404},
      {"GET",    "/api/state",                        A::Host,    B::None,   &Server::hostState,         404},
      {"GET",    "/api/state",                        A::Guest,   B::None,   &Server::guestState,        404},
      {"GET",    "/api/theme/wallpaper",              A::Both,    B::None,   &Server::wallpaperFile,     404},
      {"PUT",    "/api/theme/wallpaper",              A::Host,    B::Stream, &Server::wallpaperPut,      405},
      {"DELETE", "/api/theme/wallpaper",              A::Host,    B::None,   &Server::wallpaperDelete,   405},
      {"GET",    "/api/qr",                           A::Host,    B::None,   &Server::hostQR,            404},
      {"POST",   "/api/settings",                     A::Host,    B::Json,   &Server::hostSettings,      404},
      {"POST",   "/api/token/rotate",                 A::Host,    B::None,   &Server::rotateToken,       404},
      {"POST",   "/api/open-folder",                  A::Host,    B::None,   &Server::openFolder,        404},
      {"POST",   "/api/app/show",                     A::Host,    B::None,   &Server::showApp,           404},
      {"POST",   "/api/devices/add",                  A::Host,    B::Json,   &Server::addDevice,         404},
      {"POST",   "/api/devices/trust",                A::Host,    B::Json,   &Server::trustDevice,       404},
      {"POST",   "/api/devices/forget",               A::Host,    B::Json,   &Server::forgetBinding,     404},
      {"POST",   "/api/offer/respond",                A::Host,    B::Json,   &Server::offerRespond,      404},
      {"GET",    "/api/offer/{id}/files",             A::Host,    B::None,   &Server::offerFiles,        404},
      {"POST",   "/api/pair/respond",                 A::Host,    B::Json,   &Server::pairRespond,       404},
      {"POST",   "/api/send/offer",                   A::Host,    B::Json,   &Server::sendOffer,         404},
      {"POST",   "/api/send/done",                    A::Host,    B::Json,   &Server::hostSendDone,      404},
      {"POST",   "/api/send/text",                    A::Host,    B::Json,   &Server::hostSendText,      404},
      {"POST",   "/api/stage",                        A::Host,    B::Json,   &Server::stageFiles,        404},
      {"GET",    "/api/stage/{id}",                   A::Host,    B::None,   &Server::stageListing,      404},
      {"POST",   "/api/stage/{id}/send",              A::Host,    B::Json,   &Server::stageSend,         404},
      {"*",      "/api/stage/{id}",                   A::Host,    B::None,   &Server::stageOther,        404},
      {"*",      "/api/stage/{id}/send",              A::Host,    B::None,   &Server::stageOther,        404},
      {"GET",    "/api/relay/{rest*}",                A::Host,    B::Stream, &Server::relay,             405},
      {"POST",   "/api/relay/{rest*}",                A::Host,    B::Stream, &Server::relay,             405},
      {"DELETE", "/api/relay/{rest*}",                A::Host,    B::Stream, &Server::relay,             405},
      {"POST",   "/api/outbox/{id:key}",              A::Host,    B::Stream, &Server::hostOutboxAdd,     404},
      {"GET",    "/api/received/{id}",                A::Host,    B::None,   &Server::receivedFile,      404},
      {"POST",   "/api/received/{id}/folder",         A::Host,    B::None,   &Server::receivedFolder,    404},

      {"GET",    "/api/uploads",                      A::Guest,   B::None,   &Server::guestUploadList,   405},
      {"POST",   "/api/uploads",                      A::Guest,   B::Json,   &Server::guestUploadCreate, 405},
      {"*",      "/api/uploads/{id}",                 A::Guest,   B::Stream, &Server::guestUploadItem,   405},
      {"GET",    "/api/outbox/folder/{name:seg}",     A::Guest,   B::None,   &Server::guestOutboxFolder, 404},
      {"GET",    "/api/outbox/{id}",                  A::Guest,   B::None,   &Server::guestOutboxFile,   404},
      {"DELETE", "/api/outbox/{id}",                  A::Guest,   B::None,   &Server::guestOutboxRemove, 404},
      {"POST",   "/api/texts",                        A::Guest,   B::Json,   &Server::guestText,         405},
      // clang-format on
  };
  return table;
}

}  // namespace wf
