/*
 * Runs MatchPath over a table of patterns and paths, checking the verdict and, where a row names
 * one, the captured parameter.
 */
#include "core/route_match.h"

#include <gtest/gtest.h>

namespace wf {
namespace {

TEST(MatchPath, PatternsAndParameters) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* name = "";
    const char* value = "";
  };
  // Near misses mark what each placeholder takes: a plain {id} accepts "_" but not "-", key
  // accepts "-" but not ".", seg accepts ".", and hex32 wants exactly 32 lower-case digits.
  // {rest*} may be empty, yet the slash before it must be present.
  const Case cases[] = {
      {"/api/state", "/api/state", true},
      {"/api/state", "/api/state/", false},
      {"/api/state", "/api/stat", false},
      {"/api/stage/{id}", "/api/stage/ab_9", true, "id", "ab_9"},
      {"/api/stage/{id}", "/api/stage/", false},
      {"/api/stage/{id}", "/api/stage/a-b", false},
      {"/api/stage/{id}/send", "/api/stage/x1/send", true, "id", "x1"},
      {"/api/stage/{id}/send", "/api/stage/x1/sendx", false},
      {"/api/outbox/{id:key}", "/api/outbox/guest-0001", true, "id", "guest-0001"},
      {"/api/outbox/{id:key}", "/api/outbox/a.b", false},
      {"/api/pair/{id:hex32}", "/api/pair/0123456789abcdef0123456789abcdef", true, "id",
       "0123456789abcdef0123456789abcdef"},
      {"/api/pair/{id:hex32}", "/api/pair/0123456789ABCDEF0123456789abcdef", false},
      {"/api/pair/{id:hex32}", "/api/pair/0123456789abcdef0123456789abcdef0", false},
      {"/api/peer/uploads/{id:seg}{rest*}", "/api/peer/uploads/u.1/x/y", true, "id", "u.1"},
      {"/api/peer/uploads/{id:seg}{rest*}", "/api/peer/uploads/", false},
      {"/api/relay/{rest*}", "/api/relay/", true, "rest", ""},
      {"/api/relay/{rest*}", "/api/relay/a/b", true, "rest", "a/b"},
      {"/api/relay/{rest*}", "/api/relay", false},
  };
  for (const auto& c : cases) {
    PathParams params;
    EXPECT_EQ(MatchPath(c.pattern, c.path, &params), c.match) << c.pattern << " " << c.path;
    // Rows without a name check the verdict only. A row holds one parameter, so the uploads row
    // checks id "u.1" and leaves its rest unchecked.
    if (c.match && *c.name) {
      EXPECT_EQ(params.get(c.name), c.value) << c.pattern << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace wf
