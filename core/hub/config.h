#pragma once
// The configuration and its file "config.json" in the state directory.
//
// ID, Port and the state directory never change after loading and are read
// without a lock. Name, Token, SaveDir, AutoAccept, ManualPeers and Wallpaper
// change through the host API; the server's configuration mutex guards them
// and every Save after start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/self.h"

namespace wf {

struct Wallpaper {
  std::string File;
  int64_t V = 0;
};

inline constexpr int kDefaultPort = 47777;

inline constexpr const char* kAcceptAsk = "ask";
inline constexpr const char* kAcceptTrusted = "trusted";
inline constexpr const char* kAcceptAnyone = "anyone";
bool validAcceptFrom(std::string_view v);

struct Config {
  std::string ID;
  std::string Name;
  std::string Token;
  int64_t Port = kDefaultPort;
  std::string SaveDir;
  bool AutoAccept = false;
  // Whose offers are taken without asking: kAcceptAsk, kAcceptTrusted or
  // kAcceptAnyone. "" (files from before it existed) follows AutoAccept,
  // which always says whether it is kAcceptAnyone.
  std::string AcceptFrom;
  std::string acceptFrom() const;
  void setAcceptFrom(const std::string& v);
  std::vector<ManualPeer> ManualPeers;
  std::optional<Wallpaper> wallpaper;

  std::string dir;     // the state directory
  json::object extra;  // unknown top-level keys of the file, kept verbatim
  // Set while the environment (WF_PORT, WF_SAVE_DIR) overrides the file's
  // port or save folder for this run: the file's own value, which Save
  // writes instead, so an override lasts only as long as it is set. A new
  // save folder chosen in the settings clears fileSaveDir.
  std::optional<int64_t> filePort;
  std::optional<std::string> fileSaveDir;

  const std::string& Dir() const { return dir; }
  // Writes config.json; a crash at any moment leaves the old or the new file.
  Status Save() const;
  // The file's content as Save writes it.
  std::string fileText() const;
};

// WF_CONFIG_DIR, else ~/.wayfern (".wayfern" when there is no home).
std::string ConfigDir();
Result<Config> LoadConfig();
// The host name without ".local"; the platform's name when nothing is left.
std::string defaultName();
std::string defaultNameFrom(std::string host);

}  // namespace wf
