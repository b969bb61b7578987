#pragma once
// Path patterns with named parameters, for the route table.
//
// A pattern is literal text and parameters:
//   {name}        one or more of [A-Za-z0-9_]
//   {name:key}    one or more of [A-Za-z0-9_-]
//   {name:hex32}  exactly 32 of [0-9a-f]
//   {name:seg}    one or more bytes other than '/'
//   {name*}       the rest of the path, possibly empty (last only)
// A parameter takes as many bytes as its class allows; what follows it must
// then match. Matching is exact: no slash is added or dropped.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf {

class PathParams {
 public:
  // The value of a parameter; empty when the pattern has none of that name.
  const std::string& get(std::string_view name) const;
  void set(std::string name, std::string value);
  void clear() { values_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

bool MatchPath(std::string_view pattern, std::string_view path, PathParams* params);

}  // namespace wf
