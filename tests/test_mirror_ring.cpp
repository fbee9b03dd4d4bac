// MirrorRing on one thread: set-up and rounding, the mirror, full and empty, refused and wrapped
// appends, and what each failed set-up step gives back and reports. Test main thread.
#include "Classes/MirrorRing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/ring_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A ring that is released at the end of the test, with no mapping or descriptor left behind.
class RingTest : public testing::Test {
  protected:
    // Both lists are taken before the test touches the ring, so TearDown can compare them with
    // what is left after the release.
    void SetUp() override {
        mappingsBefore = ringMappings();
        descriptorsBefore = openDescriptors();
    }
    // GoogleTest runs this after a failed assertion too. The test may have released the ring
    // already or left it without a buffer; the release then has nothing to give back.
    void TearDown() override {
        MirrorRingRelease(&ring);
        EXPECT_EQ(ringMappings(), mappingsBefore);
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }

    // Sets the ring up and checks the fresh, empty state.
    void setUpRing(int32_t length) {
        ASSERT_TRUE(MirrorRingInit(&ring, length));
        ASSERT_NE(ring.buffer, nullptr);
        EXPECT_EQ(ring.head, 0);
        EXPECT_EQ(ring.tail, 0);
        EXPECT_EQ(ring.fillCount.load(), 0);
    }

    // Moves head and tail to offset with the ring empty.
    void emptyAt(int32_t offset) {
        // Needs a fresh ring, head and tail at 0, and an offset below the length: an offset equal
        // to the length would wrap to 0 and fail the checks below. The filler is zeros, so those
        // bytes stay in memory after they are consumed.
        std::vector<char> filler(size_t(offset), 0);
        ASSERT_TRUE(MirrorRingProduceBytes(&ring, filler.data(), offset));
        MirrorRingConsume(&ring, offset);
        ASSERT_EQ(ring.head, offset);
        ASSERT_EQ(ring.tail, offset);
    }

    // Valid indexes run to 2 x length - 1, since the second half is the mirror.
    char *bytes() { return static_cast<char *>(ring.buffer); }

    // Zeroed, so the buffer is null until a test sets the ring up.
    MirrorRing ring{};
    std::vector<std::string> mappingsBefore;
    std::set<int> descriptorsBefore;
};

struct RoundingCase {
    int32_t requested;
    // 0 keeps the page size as it is, which PrintTo takes to be 4096.
    int32_t pageSize;
    int32_t length;
};

void PrintTo(const RoundingCase &c, std::ostream *os) {
    *os << c.requested << " bytes on " << (c.pageSize ? c.pageSize : 4096) << "-byte pages";
}

class RingRounding : public RingTest, public testing::WithParamInterface<RoundingCase> {};

TEST_P(RingRounding, SetUpGivesWholePagesMappedTwice) {
    RoundingCase c = GetParam();
    // No step is made to fail here; only the page size is replaced, until the test body ends.
    FailingSeam seam({}, c.pageSize);
    setUpRing(c.requested);
    EXPECT_EQ(ring.length, c.length);

    // 2 x length of address space, all of it the ring's memory file.
    uintptr_t start = uintptr_t(ring.buffer), end = start + 2 * uint64_t(c.length);
    // Adding up sizes makes the check independent of how many lines the ring takes. For 5000 bytes
    // on 4096-byte pages, two mappings of 8192 must add up to 16384.
    uint64_t covered = 0;
    for (const std::string &line : ringMappings()) {
        uintptr_t from, to;
        ASSERT_EQ(sscanf(line.c_str(), "%lx-%lx", &from, &to), 2);
        if (from >= start && to <= end)
            covered += to - from;
    }
    EXPECT_EQ(covered, 2 * uint64_t(c.length));

    // Starts at -1, so a call that leaves it unwritten cannot pass for one that reports 0.
    int32_t available = -1;
    EXPECT_EQ(MirrorRingTail(&ring, &available), nullptr);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(MirrorRingHead(&ring, &available), ring.buffer);
    EXPECT_EQ(available, c.length);
}

// 5000 bytes take two 4096-byte pages (8192) but one of 16384. A whole page stays as it is, and
// 16385, one byte over, takes two pages (32768).
INSTANTIATE_TEST_SUITE_P(Pages, RingRounding,
                         testing::Values(RoundingCase{5000, 0, 8192}, RoundingCase{1, 0, 4096},
                                         RoundingCase{4096, 0, 4096},
                                         RoundingCase{8388608, 0, 8388608},
                                         RoundingCase{8388608, 16384, 8388608},
                                         RoundingCase{5000, 16384, 16384},
                                         RoundingCase{16385, 16384, 32768}));

TEST_F(RingTest, MirrorShowsTheSameMemoryBothWays) {
    setUpRing(3 * 4096);
    // The first two bytes, the last byte of the first page and the last byte of the ring. The two
    // patterns are complements (0x5a ^ 0xa5 is 0xff), so the second write changes each bit and a
    // value left from the first cannot pass.
    for (int32_t k : {0, 1, 4095, ring.length - 1}) {
        bytes()[ring.length + k] = char(0x5a ^ k);
        EXPECT_EQ(bytes()[k], char(0x5a ^ k));
        bytes()[k] = char(0xa5 ^ k);
        EXPECT_EQ(bytes()[ring.length + k], char(0xa5 ^ k));
    }
}

// A ring made ahead on its own thread is taken by the set-up of its length, empty and mirrored;
// one of another length is left for its own.
TEST_F(RingTest, RingMadeAheadIsTakenByTheSetUpOfItsLength) {
    MirrorRingPrepareAhead(65536);
    MirrorRingWaitUntilAheadBegunForTesting();
    MirrorRing other{};
    ASSERT_TRUE(MirrorRingInit(&other, 8192));
    EXPECT_FALSE(MirrorRingLastInitTookAheadForTesting());
    MirrorRingRelease(&other);
    setUpRing(65536);
    EXPECT_TRUE(MirrorRingLastInitTookAheadForTesting());
    EXPECT_EQ(ring.length, 65536);
    bytes()[10] = 'x';
    EXPECT_EQ(bytes()[65536 + 10], 'x');
}

// A set-up that finds the ring's thread not begun (held back here) makes its own at once, and
// the thread, let go, makes none (the teardown would see its mapping left behind).
TEST_F(RingTest, SetUpThatFindsTheRingNotBegunMakesItsOwnAtOnce) {
    MirrorRingHoldAheadForTesting(true);
    MirrorRingPrepareAhead(65536);
    setUpRing(65536);
    EXPECT_FALSE(MirrorRingLastInitTookAheadForTesting());
    MirrorRingHoldAheadForTesting(false);
    bytes()[10] = 'y';
    EXPECT_EQ(bytes()[65536 + 10], 'y');
    usleep(100000);
}

TEST_F(RingTest, FullRingRefusesMoreAndChangesNothing) {
    setUpRing(4096);
    std::vector<char> block(size_t(ring.length));
    // 7 is odd, so the pattern repeats only after 256 bytes, and a copy shifted by less than that
    // would show.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char(i * 7);
    ASSERT_TRUE(MirrorRingProduceBytes(&ring, block.data(), ring.length));
    EXPECT_EQ(ring.fillCount.load(), ring.length);
    // Head and tail are equal in a full ring as in an empty one; only fillCount tells the two
    // apart.
    EXPECT_EQ(ring.head, ring.tail);

    int32_t available = -1;
    EXPECT_EQ(MirrorRingHead(&ring, &available), nullptr);
    EXPECT_EQ(available, 0);
    char extra = 'x';
    EXPECT_FALSE(MirrorRingProduceBytes(&ring, &extra, 1));
    EXPECT_EQ(ring.fillCount.load(), ring.length);
    EXPECT_EQ(ring.head, 0);
    EXPECT_EQ(memcmp(ring.buffer, block.data(), block.size()), 0);

    // Everything reads back, and the ring is empty again.
    char *tail = static_cast<char *>(MirrorRingTail(&ring, &available));
    ASSERT_EQ(available, ring.length);
    EXPECT_EQ(memcmp(tail, block.data(), block.size()), 0);
    MirrorRingConsume(&ring, available);
    EXPECT_EQ(MirrorRingTail(&ring, &available), nullptr);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(ring.tail, 0);
}

TEST_F(RingTest, AppendOneByteTooLongCopiesNothing) {
    setUpRing(4096);
    emptyAt(100);
    std::vector<char> some(1000, 's');
    ASSERT_TRUE(MirrorRingProduceBytes(&ring, some.data(), int32_t(some.size())));
    // The 1000 bytes lie at 100 to 1099. The rest, 1100 to 4095 and 0 to 99, is cleared so that
    // any byte of the refused block would stand out.
    memset(bytes() + 1100, 0, size_t(ring.length) - 1100);
    memset(bytes(), 0, 100);

    int32_t space;
    MirrorRingHead(&ring, &space);
    // The free space is 4096 - 1000 = 3096 bytes, so this block has 3097.
    std::vector<char> tooLong(size_t(space) + 1, 'L');
    EXPECT_FALSE(MirrorRingProduceBytes(&ring, tooLong.data(), space + 1));
    EXPECT_EQ(ring.head, 1100);
    EXPECT_EQ(ring.fillCount.load(), 1000);
    for (int32_t i = 0; i < ring.length; ++i)
        ASSERT_NE(bytes()[i], 'L') << "byte " << i;

    // Exactly the free space still fits.
    EXPECT_TRUE(MirrorRingProduceBytes(&ring, tooLong.data(), space));
    // 1100 + 3096 = 4196, which wraps to 100: the head has met the tail and the ring is full.
    EXPECT_EQ(ring.head, 100);
}

TEST_F(RingTest, AppendAndReadAcrossTheEndAreOneRun) {
    setUpRing(4096);
    // The ring is empty at 4092, so 8 bytes run 4 past the end. They are written through the
    // mirror and land at 0 to 3, and the head goes from 4100 to 4.
    emptyAt(ring.length - 4);
    const char sent[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(MirrorRingProduceBytes(&ring, sent, 8));
    EXPECT_EQ(ring.head, 4);
    EXPECT_EQ(memcmp(bytes() + ring.length - 4, sent, 4), 0);
    EXPECT_EQ(memcmp(bytes(), sent + 4, 4), 0);

    int32_t available;
    char *tail = static_cast<char *>(MirrorRingTail(&ring, &available));
    ASSERT_EQ(available, 8);
    // The tail points at 4092 and all 8 bytes can be read from there in one go, the last 4 through
    // the mirror.
    EXPECT_EQ(tail, bytes() + ring.length - 4);
    EXPECT_EQ(memcmp(tail, sent, 8), 0);
    MirrorRingConsume(&ring, 8);
    EXPECT_EQ(ring.tail, 4);
    EXPECT_EQ(ring.fillCount.load(), 0);
}

TEST_F(RingTest, HeadAndProduceWriteInPlace) {
    setUpRing(4096);
    emptyAt(ring.length - 2);
    int32_t space;
    char *head = static_cast<char *>(MirrorRingHead(&ring, &space));
    // Only 2 bytes remain before the end, yet the whole length is offered, because the mirror
    // continues the run.
    ASSERT_EQ(space, ring.length);
    memcpy(head, "abcdef", 6);
    MirrorRingProduce(&ring, 6);
    // 4094 + 6 = 4100, which wraps to 4; "ab" is in the last two bytes and "cdef" at the start.
    EXPECT_EQ(ring.head, 4);
    EXPECT_EQ(memcmp(bytes(), "cdef", 4), 0);
    // An offset that reaches the length exactly becomes 0.
    MirrorRingConsume(&ring, 2);
    EXPECT_EQ(ring.tail, 0);
}

TEST_F(RingTest, ReleaseLeavesARecordNotSetUp) {
    setUpRing(4096);
    MirrorRingRelease(&ring);
    // The cleared buffer marks the ring as not set up, which the second release here and the one
    // in TearDown rely on.
    EXPECT_EQ(ring.buffer, nullptr);
    EXPECT_EQ(ring.length, 0);
    MirrorRingRelease(&ring); // a ring not set up: nothing happens
    EXPECT_EQ(ringMappings(), mappingsBefore);
}

// Lengths that cannot be set up fail at once, with the allocation report, touching nothing.
TEST_F(RingTest, ImpossibleLengthsFailCleanly) {
    // Besides zero and the negatives, these are lengths whose double does not fit in 32 bits: 2 x
    // 2^30 is already 2^31. INT32_MAX would also overflow when rounded up to a page.
    for (int32_t length : {0, -1, -4096, INT32_MIN, 1 << 30, INT32_MAX - 4095, INT32_MAX}) {
        SCOPED_TRACE(length);
        MirrorRing untouched{};
        // Odd values are planted in the ring and in this reference copy, so a failed set-up that
        // stores a length or resets the head is noticed.
        untouched.length = 12345;
        untouched.head = 7;
        ring.length = 12345;
        ring.head = 7;
        CaptureStdout();
        EXPECT_FALSE(MirrorRingInit(&ring, length));
        std::string out = GetCapturedStdout();
        // The pattern must match the whole output, so a second report would fail the test. The
        // source line number is left open.
        EXPECT_THAT(out, testing::MatchesRegex(
                             "MirrorRing\\.cpp:[0-9]+: Buffer allocation: Invalid argument\n"));
        EXPECT_EQ(ring.buffer, nullptr);
        EXPECT_EQ(ring.length, untouched.length);
        EXPECT_EQ(ring.head, untouched.head);
        EXPECT_EQ(ringMappings(), mappingsBefore);
    }
    // Takes the planted values out again before TearDown releases the ring.
    ring.length = 0;
    ring.head = 0;
}

TEST_F(RingTest, LargestLengthThatFits) {
    // One page below 2^30: doubled, it is 2^31 - 8192, which still fits in 32 bits.
    setUpRing((1 << 30) - 4096);
    EXPECT_EQ(ring.length, (1 << 30) - 4096);
    // The last byte of the mirror, and so the last byte of the ring.
    bytes()[2 * int64_t(ring.length) - 1] = 'e';
    EXPECT_EQ(bytes()[ring.length - 1], 'e');
}

// The failure table: which step fails in which of the four attempts (None: it succeeds).
struct FailureCase {
    std::string name;
    // One entry for each attempt expected, in order. A final None means that attempt succeeds;
    // without it there are four entries and set-up fails.
    std::vector<Step> steps;
    const char *report; // regex of all of standard output
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class RingFailure : public RingTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RingFailure, GivesBackWhatItHeldAndReportsOnlyTheFourth) {
    const FailureCase &c = GetParam();
    const bool succeeds = c.steps.back() == Step::None;
    // A planted value, so the 8192 checked below must come from this set-up.
    ring.length = 1;
    {
        // The seam covers only this block; it is gone before the state checks and the release in
        // TearDown.
        FailingSeam seam(c.steps);
        CaptureStdout();
        bool result = MirrorRingInit(&ring, 5000);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(result, succeeds);
        EXPECT_THAT(out, testing::MatchesRegex(c.report));
        // No attempt follows a success, and none follows the fourth failure.
        EXPECT_EQ(seam.attempt, int(c.steps.size()));
    }
    // The length is stored at every attempt; the rest stays as it was unless set up.
    EXPECT_EQ(ring.length, 8192);
    if (succeeds) {
        EXPECT_NE(ring.buffer, nullptr);
        // A ring that is set up holds two mappings, the buffer and its mirror, and one open
        // descriptor, until it is released.
        EXPECT_EQ(ringMappings().size(), mappingsBefore.size() + 2);
        EXPECT_EQ(openDescriptors().size(), descriptorsBefore.size() + 1);
    } else {
        EXPECT_EQ(ring.buffer, nullptr);
        EXPECT_EQ(ring.head, 0);
        EXPECT_EQ(ringMappings(), mappingsBefore);
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
}

std::vector<FailureCase> failureCases() {
    using enum Step;
    const char *noReport = "";
    // Unlike the other reports, this one carries no file name, line or error text.
    const char *elsewhere = "Couldn't map buffer memory to end of buffer\n";
    const char *allocation = "MirrorRing\\.cpp:[0-9]+: Buffer allocation: Cannot allocate memory\n";
    struct Kind {
        const char *name;
        Step step;
        const char *report;
    };
    const Kind kinds[] = {
        {"Allocation", Allocation, allocation},
        {"Release", Release,
         "MirrorRing\\.cpp:[0-9]+: Buffer deallocation: Cannot allocate memory\n"},
        {"Remap", Remap, "MirrorRing\\.cpp:[0-9]+: Remap buffer memory: Cannot allocate memory\n"},
        {"Elsewhere", Elsewhere, elsewhere},
    };
    std::vector<FailureCase> cases;
    // Four cases for each kind: failing in the first one, two or three attempts, and in all four.
    for (const Kind &kind : kinds) {
        // Failing in the first k attempts, then succeeding: silent.
        for (size_t k = 1; k <= 3; ++k) {
            // For k = 2 and Release the steps become Release, Release, None: three attempts and no
            // output.
            std::vector<Step> steps(k, kind.step);
            steps.push_back(None);
            cases.push_back(
                {kind.name + std::string("InFirst") + std::to_string(k), steps, noReport});
        }
        cases.push_back({kind.name + std::string("InAllFour"),
                         {kind.step, kind.step, kind.step, kind.step},
                         kind.report});
    }
    // One count serves every kind of failure, and only the fourth one is reported.
    cases.push_back({"ThreeKindsThenSuccess", {Allocation, Release, Elsewhere, None}, noReport});
    // The three earlier kinds must leave no trace in the output; only the text of the last one is
    // expected.
    cases.push_back(
        {"ThreeKindsThenElsewhere", {Remap, Allocation, Release, Elsewhere}, elsewhere});
    cases.push_back(
        {"ElsewhereThenAllocation", {Elsewhere, Elsewhere, Remap, Allocation}, allocation});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, RingFailure, testing::ValuesIn(failureCases()),
                         [](const testing::TestParamInfo<FailureCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so case names such as RemapInFirst2
                             // have no spaces.
                             return info.param.name;
                         });

} // namespace
