// Where the process's large allocations come from.
#pragma once

#include <cstddef>

namespace runtime {

// Allocations of at least this many bytes are mapped on their own.
inline constexpr std::size_t kMappedAllocationBytes = 1 << 20;

// Makes every allocation of kMappedAllocationBytes or more a mapping of its own, given back to the system
// when freed. The C library otherwise raises that bound to the largest block freed so far, so once a large
// document has been freed, the next few tens of MiB (a folder listing, a digest table) come from the heap and
// stay there as free space that a launch's many small records do not reuse, which raises its peak memory.
// Called once at start-up, before any thread is started; does nothing where the C library has no such bound.
void map_large_allocations();

}  // namespace runtime
