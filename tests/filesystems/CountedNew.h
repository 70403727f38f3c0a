// The filesystems test program counts every plain allocation it makes (the aligned forms are left to the
// runtime), so a test can tell how many heap blocks a structure takes whatever the allocator rounds.
#pragma once

namespace kwtest {

// Allocations made so far, and the blocks made and not yet freed.
long PlainAllocations();
long LiveBlocks();

}  // namespace kwtest
