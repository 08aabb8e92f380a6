// The descriptors the accept loop leaves to the rest of the process. The stream source
// and the announcement need a few descriptors now and then (the responder opens one to
// look up the interfaces); if viewers took them all, the camera would vanish from the
// network without a word. So the accept loop stops taking connections while fewer than
// `reserve` descriptors would be left.
//
// The reserve is held as descriptors of the null device while connections are taken,
// and let go when the process reaches its limit: the kernel says when that is (EMFILE
// or ENFILE), so the check costs the same at 10 connections and at 20 000.
#pragma once

#include <cstddef>
#include <vector>

#include "shared/base/unique_fd.hpp"

namespace kavra {

class DescriptorReserve {
public:
    static constexpr std::size_t reserve = 32;

    // Whether the reserve is held, taking it first if it is not: false while the
    // descriptors are not there (connections hold them), and then none is taken.
    bool hold();

    // After a connection was taken: lets the reserve go, for the rest of the process,
    // when that connection took the last free descriptor. Returns whether it did.
    bool letGoIfFull();

    // Lets the reserve go: the process is at its limit.
    void letGo();

private:
    std::vector<UniqueFd> held_;
};

}  // namespace kavra
