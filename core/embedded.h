#pragma once
// The web client's files, compiled into the binary (see cmake/embed.cmake).
#include <string_view>
#include <vector>

namespace wf {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& embeddedPublic();

}  // namespace wf
