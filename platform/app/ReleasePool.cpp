// The release pool: a thread's stack of pools, each a list of held references. Any thread, each
// pool on its own.
#include "platform/app/ReleasePool.h"

namespace {
thread_local NSAutoreleasePool *innermost = nullptr;
}

NSAutoreleasePool::NSAutoreleasePool() : outer_(innermost) {
    innermost = this;
}

NSAutoreleasePool::~NSAutoreleasePool() {
    innermost = outer_;
    // Released last-added first, as the references came in.
    while (!objects_.empty())
        objects_.pop_back();
}

void NSAutoreleasePool::addObject(std::shared_ptr<const void> object) {
    if (innermost)
        innermost->objects_.push_back(std::move(object));
}

std::size_t NSAutoreleasePool::pendingCount() {
    return innermost ? innermost->objects_.size() : 0;
}
