/*
 * Checks that a task registry lists an entry for as long as the membership returned on entering it
 * lives, and that entering through a null registry is harmless.
 */
#include <gtest/gtest.h>

#include <optional>

#include "shared/base/task_registry.hpp"

namespace kavra {
namespace {

TEST(TaskRegistry, DumpsTasksInTheOrderEnteredForAsLongAsTheyLive) {
    TaskRegistry tasks;
    int step = 0;
    auto hub = tasks.enter("hub", [&step] { return "step " + std::to_string(step); });
    std::optional<TaskRegistry::Membership> handler = tasks.enter("connection handler", [] { return "waiting"; });
    auto loop = enterTask(&tasks, "accept loop", [] { return "accepting"; });
    // Changed only after entering: the dump shows "step 3" because it calls the callback each time
    // instead of keeping text from entry.
    step = 3;
    EXPECT_EQ(tasks.dump(),
              "task 2 [hub]:\n\tstep 3\n\n"
              "task 3 [connection handler]:\n\twaiting\n\n"
              "task 4 [accept loop]:\n\taccepting\n\n");

    // A membership moved keeps its entry; one destroyed takes it out; ids are not reused.
    TaskRegistry::Membership moved = std::move(*handler);
    // The optional still holds the moved-from membership; destroying that must not remove the
    // entry now held by `moved`.
    handler.reset();
    EXPECT_EQ(tasks.size(), 3u);
    moved = {};
    EXPECT_EQ(tasks.size(), 2u);
    auto later = tasks.enter("later", [] { return "x"; });
    // Ids 2 to 4 were given out and 3 is free again, yet the next is 5.
    EXPECT_NE(tasks.dump().find("task 5 [later]:"), std::string::npos);
    EXPECT_EQ(tasks.dump().find("connection handler"), std::string::npos);
}

TEST(TaskRegistry, WithoutARegistryEnteringDoesNothing) {
    auto membership = enterTask(nullptr, "hub", [] { return "never asked"; });
    SUCCEED();
}

}  // namespace
}  // namespace kavra
