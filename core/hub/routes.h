#pragma once
// The shape of the route table (core/hub/routes.cpp) and of what an endpoint
// receives. Endpoints answer success themselves and return errors, which
// the dispatcher turns into the JSON error answer; they never write one.
#include <optional>
#include <string>
#include <vector>

#include "core/intake/guests.h"
#include "core/json.h"
#include "core/net/http.h"
#include "core/result.h"
#include "core/route_match.h"

namespace wf {

class Server;

// The roles a request can carry once access control has sorted it.
enum class Role { Host, Guest };

enum class Access { Public, Pairing, Host, Guest, Both };
// TypedJson is Json whose request must say Content-Type: application/json
// (else 415): on a route without a token that type makes a web page ask
// first (a preflight), which is never granted.
enum class Body { None, Json, TypedJson, Stream };

// One request on its way to its endpoint.
struct Call {
  net::ResponseWriter& w;
  net::Request& r;
  Role role = Role::Host;  // Host for public routes
  PathParams params;
  json::object body;           // Json routes: the parsed object
  std::optional<Guest> guest;  // guest callers: who is asking
  uint64_t generation = 0;     // guest callers: the access token's generation at admission
};

struct Route {
  const char* method;
  const char* pattern;
  Access access;
  Body body;
  Status (Server::*endpoint)(Call&);
  // What another method on a path of this route gets: 404, or 405. On a
  // public route 404 means "not here": the request goes on to the roles.
  int otherMethods;
};

}  // namespace wf
