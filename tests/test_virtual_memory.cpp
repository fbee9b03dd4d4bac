// The virtual-memory service: shared views, no-replace placement, partial release and the
// descriptor's lifetime, and the test seam. Test main thread.
#include "platform/foundation/VirtualMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/ring_fixture.h"

namespace {

// These tests drive the virtual-memory calls against real pages, with a test seam standing in for
// failures only at the end. The usual path is to allocate a range, release part of it to open a
// hole, remap a second view of the remaining pages into that hole, then write through one view and
// read through the other. Calls return 0 or an errno value, and the address goes in and comes back
// through the same pointer. Whatever a test maps it must also release, because the fixture
// compares mappings and descriptors around each test.
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

class VirtualMemory : public testing::Test {
  protected:
    void SetUp() override { descriptorsBefore = openDescriptors(); }
    // Runs even after a failed ASSERT has left the test body early, so such a failure can also
    // report leftovers here. The descriptor numbers are compared, not just their count, so losing
    // one and gaining a different one does not cancel out.
    void TearDown() override {
        EXPECT_TRUE(ringMappings().empty());
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
    std::set<int> descriptorsBefore;
};

TEST_F(VirtualMemory, RemapSharesThePagesAndOutlivesTheFirstView) {
    void *base = nullptr;
    ASSERT_EQ(VMAllocate(&base, 2 * kPage), 0);
    auto *bytes = static_cast<char *>(base);
    EXPECT_EQ(bytes[kPage + 1], 0); // zero-filled
    // Frees the second page so that the address requested from the remap below is known to be
    // vacant.
    ASSERT_EQ(VMDeallocate(bytes + kPage, kPage), 0);

    void *view = bytes + kPage;
    ASSERT_EQ(VMRemap(&view, kPage, base), 0);
    ASSERT_EQ(view, bytes + kPage);
    bytes[10] = 'a';
    EXPECT_EQ(bytes[kPage + 10], 'a');
    bytes[kPage + 11] = 'b';
    EXPECT_EQ(bytes[11], 'b');

    // The memory lives on while one view shows it; the descriptor goes with the last view.
    ASSERT_EQ(VMDeallocate(base, kPage), 0);
    EXPECT_EQ(bytes[kPage + 10], 'a');
    // One more than at the start: the remaining view still needs the descriptor although the view
    // at base is gone.
    EXPECT_EQ(openDescriptors().size(), descriptorsBefore.size() + 1);
    ASSERT_EQ(VMDeallocate(bytes + kPage, kPage), 0);
}

// The pages shown twice are resident in both views as soon as the remap returns, and shared by
// them, whether the set-up runs by itself or beside other work.
TEST_F(VirtualMemory, RemapFaultsThePagesInInBothViews) {
    constexpr size_t kPages = 64;
    for (bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside other work" : "by itself");
        VMSetUpBesideOtherWorkOnThisThread(beside);
        void *base = nullptr;
        ASSERT_EQ(VMAllocate(&base, 2 * kPages * kPage), 0);
        auto *bytes = static_cast<char *>(base);
        // Of 128 pages the upper 64 go, and the lower 64 are then shown again in their place.
        ASSERT_EQ(VMDeallocate(bytes + kPages * kPage, kPages * kPage), 0);
        void *view = bytes + kPages * kPage;
        ASSERT_EQ(VMRemap(&view, kPages * kPage, base), 0);
        VMSetUpBesideOtherWorkOnThisThread(false);
        ASSERT_EQ(view, bytes + kPages * kPage);
        for (void *start : {base, view}) {
            std::vector<unsigned char> resident(kPages);
            // Residency is read before the test touches any page, since a read or write would
            // itself bring the page in. The lowest bit of each byte is the resident flag.
            ASSERT_EQ(mincore(start, kPages * kPage, resident.data()), 0);
            size_t count = 0;
            for (unsigned char page : resident)
                count += page & 1;
            EXPECT_EQ(count, kPages);
        }
        EXPECT_EQ(bytes[kPages * kPage - 1], 0); // zero-filled
        bytes[kPage + 3] = 'c';
        // Page 1 of the first view is page 64 + 1 counted from base, at the same offset of 3.
        EXPECT_EQ(bytes[(kPages + 1) * kPage + 3], 'c');
        ASSERT_EQ(VMDeallocate(base, 2 * kPages * kPage), 0);
    }
}

TEST_F(VirtualMemory, RemapNeverReplacesAnotherMapping) {
    void *base = nullptr;
    ASSERT_EQ(VMAllocate(&base, kPage), 0);
    void *other = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(other, MAP_FAILED);
    memset(other, 'o', kPage);

    // Refused, or (where the kernel, or valgrind, takes the address as a hint only) placed
    // elsewhere; never over the other mapping.
    void *target = other;
    int status = VMRemap(&target, kPage, base);
    // An extra view placed elsewhere has to be released here, or TearDown would find it.
    if (status == 0) {
        EXPECT_NE(target, other);
        EXPECT_EQ(VMDeallocate(target, kPage), 0);
    } else {
        EXPECT_EQ(status, EEXIST);
        EXPECT_EQ(target, other);
    }
    EXPECT_EQ(static_cast<char *>(other)[0], 'o');
    EXPECT_EQ(static_cast<char *>(other)[kPage - 1], 'o');
    munmap(other, kPage);
    ASSERT_EQ(VMDeallocate(base, kPage), 0);
}

TEST_F(VirtualMemory, PartialReleaseKeepsTheRestRemappable) {
    void *base = nullptr;
    ASSERT_EQ(VMAllocate(&base, 4 * kPage), 0);
    auto *bytes = static_cast<char *>(base);
    bytes[3 * kPage] = 'x';
    // Pages 1 and 2 go, which leaves pages 0 and 3 of one allocation as separate pieces.
    ASSERT_EQ(VMDeallocate(bytes + kPage, 2 * kPage), 0);

    void *hole = bytes + kPage;
    EXPECT_EQ(VMRemap(&hole, kPage, bytes + kPage), EINVAL); // released: nothing to show
    ASSERT_EQ(VMRemap(&hole, kPage, bytes + 3 * kPage), 0);
    ASSERT_EQ(hole, bytes + kPage);
    EXPECT_EQ(bytes[kPage], 'x');
    // Page 3 is the last of the four, so a two-page source would need a page 4.
    EXPECT_EQ(VMRemap(&hole, 2 * kPage, bytes + 3 * kPage), EINVAL); // runs past the view
    // Page 2 is still a hole at this point, and one release over the whole range must accept that.
    ASSERT_EQ(VMDeallocate(base, 4 * kPage), 0);
}

TEST_F(VirtualMemory, SeamFailsCallsMovesTheMirrorAndSetsThePageSize) {
    struct Plan {
        VMCall call;
        int result;
    } plan{VMCall::Allocate, ENOMEM};
    VMTestSeam seam{16384,
                    [](VMCall call, void *context) {
                        // The seam keeps a pointer to plan, so assigning plan later redirects it
                        // without installing it again. Calls other than the planned one get 0 and
                        // proceed normally.
                        auto *p = static_cast<Plan *>(context);
                        return call == p->call ? p->result : 0;
                    },
                    &plan};
    VMSetTestSeam(&seam);
    EXPECT_EQ(VMPageSize(), 16384);
    void *base = nullptr;
    EXPECT_EQ(VMAllocate(&base, kPage), ENOMEM);
    EXPECT_EQ(base, nullptr);

    plan = {VMCall::Remap, kVMRemapElsewhere};
    ASSERT_EQ(VMAllocate(&base, 2 * kPage), 0);
    auto *bytes = static_cast<char *>(base);
    ASSERT_EQ(VMDeallocate(bytes + kPage, kPage), 0);
    void *view = bytes + kPage;
    ASSERT_EQ(VMRemap(&view, kPage, base), 0);
    EXPECT_NE(view, bytes + kPage);
    bytes[0] = 'e';
    EXPECT_EQ(static_cast<char *>(view)[0], 'e');

    plan = {VMCall::Deallocate, EINVAL};
    EXPECT_EQ(VMDeallocate(view, kPage), EINVAL);
    EXPECT_EQ(static_cast<char *>(view)[0], 'e'); // still mapped
    // Must come before the releases below, which the plan would still refuse, and before seam and
    // plan go out of scope.
    VMSetTestSeam(nullptr);
    EXPECT_EQ(VMPageSize(), int32_t(kPage));
    EXPECT_EQ(VMDeallocate(view, kPage), 0);
    EXPECT_EQ(VMDeallocate(base, kPage), 0);
    EXPECT_STREQ(VMErrorString(ENOMEM), "Cannot allocate memory");
}

} // namespace
