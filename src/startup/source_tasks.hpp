// The stream source's tasks as the debug dump shows them, told from what the source
// records of its own progress.
#pragma once

#include <vector>

#include "base/task_registry.hpp"
#include "generators/source_stats.hpp"

namespace kavra {

std::vector<TaskRegistry::Membership> enterSourceTasks(TaskRegistry& tasks, bool testMode, const SourceStats& stats);

}  // namespace kavra
