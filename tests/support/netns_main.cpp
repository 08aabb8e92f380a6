// GoogleTest entry for tests that start servers or responders: the program first
// re-executes itself inside fresh network, UTS and mount namespaces with loopback up,
// so no packet it causes can leave this machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* insideMarker = "KAVRA_IN_PRIVATE_NETNS";

[[noreturn]] void reexecInPrivateNamespaces(int argc, char** argv) {
    ::setenv(insideMarker, "1", 1);
    std::vector<std::string> words = {
        "unshare", "--net", "--uts", "--mount", "--propagation", "private", "--",
        "/bin/sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    std::_Exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(insideMarker) == nullptr) reexecInPrivateNamespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
