// Whether this process runs in network, UTS and mount namespaces of its own: the ones the
// NETNS test programs enter before any test, recorded by what they left. Anything that
// renames the host, mounts over /etc/hosts or adds interfaces asks this first, so that a
// test run by hand outside them (the marker copied into a shell, say) cannot touch the
// machine's own.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kavra::testing {

// Set by a NETNS program before it re-executes itself in new namespaces: the namespaces
// it left, as "/proc/self/ns" names them.
inline constexpr const char* outerNamespacesMarker = "KAVRA_IN_PRIVATE_NETNS";

inline std::string namespaceOf(const char* kind) {
    char link[128] = {};
    const std::string path = std::string("/proc/self/ns/") + kind;
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

inline std::string currentNamespaces() {
    return namespaceOf("net") + " " + namespaceOf("uts") + " " + namespaceOf("mnt");
}

// True only when the marker names the namespaces left and every one of them differs from
// this process's own.
inline bool inPrivateNamespaces() {
    const char* outer = std::getenv(outerNamespacesMarker);
    if (outer == nullptr) return false;
    const std::string left = outer;
    for (const char* kind : {"net", "uts", "mnt"}) {
        const std::string own = namespaceOf(kind);
        if (own.empty() || left.find(own) != std::string::npos) return false;
    }
    return left.find("net:[") != std::string::npos;
}

}  // namespace kavra::testing
