/*
 * Checks the text frameTaskDump builds around a task dump: a heading above, an end marker below,
 * and a cut at taskDumpBytes that leaves both whole.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/startup/task_dump.hpp"

namespace kavra {
namespace {

TEST(TaskDumpFrame, WrapsTheDump) {
    EXPECT_EQ(frameTaskDump("task 1\n"),
              "=== received SIGQUIT ===\n*** goroutine dump...\ntask 1\n\n*** end\n");
}

TEST(TaskDumpFrame, CutsAtOneMebibyteAndStillCloses) {
    const std::string dump(taskDumpBytes + 100, 'x');
    const std::string entry = frameTaskDump(dump);
    const std::string head = "=== received SIGQUIT ===\n*** goroutine dump...\n";
    const std::string tail = "\n*** end\n";
    ASSERT_EQ(entry.size(), head.size() + taskDumpBytes + tail.size());
    EXPECT_EQ(entry.substr(0, head.size()), head);
    EXPECT_EQ(entry.substr(entry.size() - tail.size()), tail);
    // The byte just before the tail is still dump text, so the full allowance is used.
    EXPECT_EQ(entry[head.size() + taskDumpBytes - 1], 'x');
}

}  // namespace
}  // namespace kavra
