// The interface's own image buffers (unpacked parts, decoded pictures, the
// copies of the processing library's results): each is rewritten in place
// from frame to frame, except while someone beside the interface holds it.
// A frame callback's record, on another thread, may still be reading the
// last frame there, so the next one goes into a new buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "api/common/sanitizers.h"

namespace FQAPI {

// After a relaxed use_count() showed `own` held by no one else: orders the
// last holder's reads of the bytes (before its release of them) before the
// caller's rewrite.  The acquire fence does that; ThreadSanitizer does not
// model fences, so under it a copy taken and dropped, an acquire-release
// step on the same count, shows it the order as well.
template <typename Pointer>
void AfterTheLastHolder([[maybe_unused]] const Pointer& own) {
#if defined(ZQ_THREAD_SANITIZER)
    { const Pointer probe = own; }
#endif
    std::atomic_thread_fence(std::memory_order_acquire);
}

template <typename T>
std::shared_ptr<T[]> Zeroed(size_t count) {
    return std::shared_ptr<T[]>(new T[count]());
}

// For a writer that writes every element before anyone reads one: zeroing
// would only be written over.
template <typename T>
std::shared_ptr<T[]> ForOverwrite(size_t count) {
    return std::shared_ptr<T[]>(new T[count]);
}

template <typename Pointer>
bool SameOwner(const Pointer& a, const Pointer& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Whether anyone beside the interface holds `own`, one of its own buffers.
// The interface's references are `own` and the receive and published
// images (`received`, `published`) where they share it.
template <typename Pointer>
bool HeldBeyondInterface(const Pointer& own, const Pointer& received, const Pointer& published) {
    const long interface_references = 1 + (SameOwner(own, received) ? 1 : 0) + (SameOwner(own, published) ? 1 : 0);
    if (own.use_count() > interface_references) {
        return true;
    }
    AfterTheLastHolder(own);
    return false;
}

// Makes `own`, of `capacity` elements, ready to take `count` new ones: a new
// buffer of `count` when it holds fewer, or while anyone beside the
// interface holds it.  The caller writes all `count` before the buffer is
// read (or publishes it only once it has), so a new one is not zeroed and
// has no elements beyond them that no one writes.
template <typename T>
void ReadyToWrite(std::shared_ptr<T[]>& own, size_t& capacity, size_t count, const std::shared_ptr<T[]>& received,
                  const std::shared_ptr<T[]>& published) {
    if (!own || capacity < count || HeldBeyondInterface(own, received, published)) {
        own = ForOverwrite<T>(count);
        capacity = count;
    }
}

}  // namespace FQAPI
