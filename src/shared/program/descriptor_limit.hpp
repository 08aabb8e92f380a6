// Every client costs a descriptor, and the usual soft limit (1024) is far below what
// the system lets a process have; the hard limit is what the administrator meant. The
// children inherit the raised limit.
#pragma once

namespace kavra {

// Raises the soft limit on open descriptors to the hard limit; where it cannot be
// raised, the server goes on with what it has.
void raiseDescriptorLimit();

}  // namespace kavra
