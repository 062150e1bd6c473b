// The C library's bound for mapped allocations, fixed.
#include "runtime/large_allocations.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace runtime {

void map_large_allocations() {
#if defined(__GLIBC__)
    // Setting the bound also stops the library from moving it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAllocationBytes));
#endif
}

}  // namespace runtime
