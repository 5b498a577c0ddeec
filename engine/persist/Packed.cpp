// PLACEHOLDER until the packed data image lands: every function refuses.
#include "tree/Tree.h"

namespace zeb {
template <size_t D> int64_t Memory<D>::packedSize() const { return 0; }
template <size_t D> void Memory<D>::writePacked(uint8_t*) {}
template <size_t D> bool Memory<D>::readPacked(const uint8_t*, int64_t) { return false; }
template <size_t D> bool Memory<D>::checkPacked(const uint8_t*, int64_t, bool) const { return false; }
ZEB_INSTANTIATE_MEMORY(Memory)
}  // namespace zeb
