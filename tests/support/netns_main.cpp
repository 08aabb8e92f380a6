// GoogleTest entry for tests that start servers or responders: the program first
// re-executes itself inside fresh network, UTS and mount namespaces with loopback up,
// so no packet it causes can leave this machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/private_namespaces.hpp"

namespace {

[[noreturn]] void reexecInPrivateNamespaces(int argc, char** argv) {
    using namespace kavra::testing;
    ::setenv(outerNamespacesMarker, currentNamespaces().c_str(), 1);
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
    if (!kavra::testing::inPrivateNamespaces()) reexecInPrivateNamespaces(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
