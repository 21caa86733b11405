// The slot list behind the registries of arrays, cell arrays and dictionaries:
// a taken slot is zeroed and numbered, the lowest released slot is taken again
// before the mark grows (keeping only a field it names), and a full list
// answers NULL instead of overrunning.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv_test_env.h"
#include "storage/storage.h"

namespace
{

struct rec {
    unsigned int payload;
    unsigned int is_free; // QV_YES when the slot is free
    unsigned int pos;
    void *state; // a block the slot may own for good
};

rec *records = nullptr; // the registry's global, as GLOBAL_ARRAY_LIST is

struct SlotList : ::testing::Test {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    unsigned int mark = 99;
    SLOT_LIST l = {[]() -> void * { return records; },
                   sizeof(rec),
                   0,
                   &mark,
                   0,
                   offsetof(rec, is_free),
                   offsetof(rec, pos),
                   &mutex};
    void SetUp() override
    {
        qv_test_process_ready();
        records = (rec *)f_slot_list_init(&l, 5); // the mark may reach 4
    }
    void TearDown() override
    {
        f_slot_list_free(&l);
        records = nullptr;
    }
    rec *take() { return (rec *)f_slot_list_take(&l); }
    void release(rec *r)
    {
        qv_mutex_guard g(mutex);
        f_slot_list_release(&l, r);
    }
};

TEST_F(SlotList, TakesZeroedNumberedSlotsAndReusesTheLowestReleased)
{
    EXPECT_EQ(mark, 0u);
    std::vector<rec *> taken;
    for (unsigned int i = 0; i < 4; i++) {
        rec *r = take();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pos, i);
        EXPECT_EQ(r->is_free, QV_NO);
        EXPECT_EQ(r->payload, 0u);
        r->payload = 100 + i;
        taken.push_back(r);
    }
    EXPECT_EQ(mark, 4u);
    release(taken[2]);
    release(taken[1]);
    rec *again = take();
    ASSERT_EQ(again, taken[1]); // the lowest free slot, zeroed again
    EXPECT_EQ(again->payload, 0u);
    EXPECT_EQ(take(), taken[2]);
    EXPECT_EQ(mark, 4u); // no slot beyond the mark while one below was free
    EXPECT_EQ(taken[3]->payload, 103u);
}

TEST_F(SlotList, FullListAnswersNullAndKeepsItsMark)
{
    for (unsigned int i = 0; i < 4; i++) ASSERT_NE(take(), nullptr);
    EXPECT_EQ(take(), nullptr);
    EXPECT_EQ(mark, 4u);
}

// a registry whose records own a state block for good names that field: a
// retaken slot keeps it (else each reuse would leak the block), all else is zeroed
TEST_F(SlotList, RetakenSlotKeepsOnlyTheNamedField)
{
    int block = 0;
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "kept field named" : "no kept field");
        l.kept_offset = named ? offsetof(rec, state) : SIZE_MAX;
        rec *r = take();
        ASSERT_NE(r, nullptr);
        r->payload = 7;
        r->state = &block;
        release(r);
        rec *again = take();
        ASSERT_EQ(again, r);
        EXPECT_EQ(again->payload, 0u);
        EXPECT_EQ(again->state, named ? (void *)&block : nullptr);
        release(again);
    }
}

// the repository load marks slots free below a mark it sets itself, before any take
TEST_F(SlotList, SlotsFreedByTheLoadAreTaken)
{
    rec *base = records;
    mark = 3;
    base[0].is_free = QV_NO;
    base[1].is_free = QV_YES;
    base[2].is_free = QV_NO;
    rec *r = take();
    ASSERT_EQ(r, &base[1]);
    EXPECT_EQ(r->pos, 1u);
    EXPECT_EQ(mark, 3u);
}

// a block starts on a cache line (dictionaries keep their written counters on
// lines of their own), and the release frees the block the registry holds now,
// whichever state made it (a test's fresh list beside the one it put aside)
TEST_F(SlotList, BlockStartsOnACacheLineAndTheHeldOneIsReleased)
{
    EXPECT_EQ((uintptr_t)records % QV_CACHE_LINE, 0u);
    rec *own = records;
    for (unsigned int capacity : {1u, 3u, 64u}) {
        records = (rec *)f_slot_list_init(&l, capacity);
        ASSERT_NE(records, own);
        EXPECT_EQ((uintptr_t)records % QV_CACHE_LINE, 0u) << capacity;
        for (unsigned int i = 0; i < capacity; i++) EXPECT_EQ(records[i].payload, 0u);
        f_slot_list_free(&l);
    }
    records = own;
    EXPECT_EQ(mark, 0u);
    ASSERT_NE(take(), nullptr); // the kept block is whole
}

// a registry whose list and mark were swapped for another (a test's saved
// state put back) is searched in the list it has now, never beyond its mark
TEST_F(SlotList, SwappedListIsSearchedAsItIsNow)
{
    for (unsigned int i = 0; i < 3; i++) ASSERT_NE(take(), nullptr); // first free slot: 3
    rec other[5] = {};
    rec *own = records;
    records = other;
    mark = 1;
    other[0].is_free = QV_NO;
    rec *r = take();
    ASSERT_EQ(r, &other[1]);
    EXPECT_EQ(mark, 2u);
    records = own;
    mark = 3;
}

} // namespace
