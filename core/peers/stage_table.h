#pragma once
// The stage table: batches of files handed to the core to be sent, kept
// until they are sent or an hour has passed.
//
// Who calls it: the stage endpoints, the background send of a stage (it
// frees or removes its stage) and the periodic sweep.
//
// Threads: any. mu_ guards the table and every stage's busy flag. take()
// runs its function under mu_; that function may take the guest table's
// lock (stages, then guests, then the event hub), never the reverse.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/peers/stages.h"
#include "core/result.h"

namespace wf {

class StageTable {
 public:
  explicit StageTable(const Clock& clock);
  StageTable(const StageTable&) = delete;
  StageTable& operator=(const StageTable&) = delete;

  // Keeps the files as a new stage; returns its public form.
  json::object add(std::vector<stageFile> files);
  std::optional<json::object> listing(const std::string& id) const;

  // What a send does with the stage it was given.
  enum class Then { Remove, Busy };
  // Gives an idle stage to fn under mu_ and applies its answer: Remove
  // forgets the stage, Busy marks it busy until release(). 404 when the
  // stage is gone, 409 while it is busy, or fn's own error.
  Status take(const std::string& id, const std::function<Result<Then>(const Stage&)>& fn);
  // A failed send: the stage is idle again.
  void release(const std::string& id);
  void remove(const std::string& id);

  // Forgets idle stages kStageLifetime after they were made.
  void sweep();

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Stage> stages_;
};

}  // namespace wf
