// The stream source's tasks as the debug dump shows them, told from what the source
// records of its own progress.
#pragma once

#include <vector>

#include "shared/base/task_registry.hpp"
#include "server/generators/source_stats.hpp"

namespace kavra {

std::vector<TaskRegistry::Membership> enterSourceTasks(TaskRegistry& tasks, bool testMode, const SourceStats& stats);

}  // namespace kavra
