// The descriptors the accept loop leaves to the rest of the process. The stream source
// and the announcement need a few descriptors now and then (the responder opens one to
// look up the interfaces); if viewers took them all, the camera would vanish from the
// network without a word. So the accept loop stops taking connections while the
// process's open descriptors are within `reserve` of its limit.
#pragma once

#include <cstddef>

namespace kavra {

class DescriptorReserve {
public:
    static constexpr std::size_t reserve = 32;

    // Whether one more accepted connection would eat into the reserve, `connections`
    // being the connections the process holds now.
    bool reached(std::size_t connections);

private:
    // Descriptors open besides the connections, when they were last counted. The count
    // opens /proc/self/fd and walks every entry: it is taken again only when the estimate
    // comes near the limit.
    std::size_t others_ = 0;
    bool counted_ = false;
};

}  // namespace kavra
