#pragma once
// `wfcore devices`: the devices the running core sees, and how a device is
// picked by what a person types after `--to`.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace wf::cli {

// Lower case without accents, for comparing names as people type them:
// "Máy Đức" and "may duc" fold alike. Invalid UTF-8 is compared as U+FFFD.
std::string foldName(std::string_view s);

// The shortest beginning of an id that selects a device.
inline constexpr size_t kMinIdPrefix = 4;

// The rows of devices that `query` names: the row whose id is exactly the
// query; else every row whose name folds like the query (white space around
// either is ignored); else every row whose name matches without spaces,
// hyphens and other punctuation; else every row whose id begins with the
// query when it has at least kMinIdPrefix characters. Empty when nothing
// matches.
std::vector<json::object> matchDevices(const json::array& devices, std::string_view query);

// One line per device for a person: name, kind, os, address and whether it
// is online, in aligned columns under a heading; then its id.
std::string deviceTable(const json::array& devices);

// The short form used when listing candidates: "name (kind, os) · id".
std::string deviceSummary(const json::object& d);

int runDevices(const std::vector<std::string>& args);

}  // namespace wf::cli
