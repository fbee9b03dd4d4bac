// The release pool: holds references handed to it until the pool is released. Each thread has
// its own stack of pools; a pool is made, used and released on one thread.
#pragma once

#include <memory>
#include <vector>

class NSAutoreleasePool {
  public:
    // Makes this pool the calling thread's innermost one.
    NSAutoreleasePool();
    // Releasing the pool lets go of every reference it holds. Pools are released innermost first.
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool &) = delete;
    NSAutoreleasePool &operator=(const NSAutoreleasePool &) = delete;

    // Hands a reference to the calling thread's innermost pool, which lets it go when released.
    // With no pool in place the reference is let go at once.
    static void addObject(std::shared_ptr<const void> object);

    // How many references the innermost pool holds (0 with no pool).
    static std::size_t pendingCount();

  private:
    std::vector<std::shared_ptr<const void>> objects_;
    NSAutoreleasePool *outer_;
};
