// A second host for the responder's tests: a network namespace of its own joined to this
// one by a veth pair, with a host name and /etc/hosts of the test's own. Only inside the
// private namespaces that kavra_test(... NETNS) provides.
#pragma once

#include <string>

namespace kavra::testing {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a shell command; its exit status and standard output.
Outcome runCommand(const std::string& command);

// A file of this folder: the peers' scripts.
std::string mdnsTestFile(const char* name);

// Host name CamHost; /etc/hosts maps CamHost to 10.77.0.1 and loophost to 127.0.1.1 only.
// Safe to call again, also from death-test children in the same mount namespace.
void isolateHost();

// This side: kvsrv 10.77.0.1/24 and a route to 10.88.0.0/24, so that a reply to the
// other subnet could be delivered. The peer: 10.77.0.2/24 and 10.88.0.2/24 on kvpeer.
class PeerLink {
public:
    PeerLink();
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // The command line run inside the peer's namespace.
    std::string inPeer(const std::string& command) const;

private:
    std::string name_;
};

}  // namespace kavra::testing
