// The per-thread group tables kept between selects: a table given back after
// a thread wrote its first lines (or, for a key map, the entries of its keys)
// comes back to the next thread with every entry at its start value, for each
// start value the copies use; a table of another size or start value is never
// handed out in its place.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "engine/engine_int.h"
#include "qv_test_env.h"

namespace
{

const size_t kLines = 200000; // an indexed group table's length

template <typename T> void expect_all(const T *t, size_t n, T value)
{
    size_t wrong = 0;
    for (size_t i = 0; i < n; i++) wrong += t[i] != value;
    EXPECT_EQ(wrong, 0u);
}

TEST(GroupTables, AGivenBackTableComesBackAtItsStartValue)
{
    qv_test_process_ready();
    f_mp_group_tables_release();
    struct Case {
        int fill;
        size_t used;
    };
    const Case cases[] = {{0, 0}, {0, 588}, {-1, 1}, {-1, kLines}, {4, 3000}};
    for (const Case &c : cases) {
        int *t = (int *)f_mp_group_table(kLines * sizeof(int), c.fill);
        expect_all(t, kLines, c.fill);
        for (size_t i = 0; i < c.used; i++) t[i] = (int)i + 77;
        f_mp_group_table_give(t, kLines * sizeof(int), c.fill, c.used * sizeof(int));
        int *again = (int *)f_mp_group_table(kLines * sizeof(int), c.fill);
        EXPECT_EQ(again, t) << "the spare is taken again";
        expect_all(again, kLines, c.fill);
        f_mp_group_table_give(again, kLines * sizeof(int), c.fill, 0);
    }
    f_mp_group_tables_release();
}

TEST(GroupTables, AKeyMapIsClearedAtTheKeysOfItsLines)
{
    qv_test_process_ready();
    f_mp_group_tables_release();
    const size_t K = 1u << 17;
    int *map = (int *)f_mp_group_table(K * sizeof(int), -1);
    std::vector<int> keys = {0, 9, 131071, 4242, 65536};
    for (size_t g = 0; g < keys.size(); g++) map[keys[g]] = (int)g;
    f_mp_group_map_give(map, K, keys.data(), (int64_t)keys.size());
    int *again = (int *)f_mp_group_table(K * sizeof(int), -1);
    EXPECT_EQ(again, map);
    expect_all(again, K, -1);
    f_mp_group_map_give(again, K, keys.data(), 0);
    f_mp_group_tables_release();
}

TEST(GroupTables, OnlyATableOfTheSameSizeAndStartValueIsReused)
{
    qv_test_process_ready();
    f_mp_group_tables_release();
    int *zero = (int *)f_mp_group_table(kLines * sizeof(int), 0);
    f_mp_group_table_give(zero, kLines * sizeof(int), 0, 0);
    int *minus = (int *)f_mp_group_table(kLines * sizeof(int), -1);
    expect_all(minus, kLines, -1);
    int *longer = (int *)f_mp_group_table(2 * kLines * sizeof(int), 0);
    expect_all(longer, 2 * kLines, 0);
    EXPECT_NE(minus, zero);
    EXPECT_NE(longer, zero);
    f_mp_group_table_give(minus, kLines * sizeof(int), -1, 0);
    f_mp_group_table_give(longer, 2 * kLines * sizeof(int), 0, 0);
    f_mp_group_tables_release();
}

// a select on nine cores gives back nine 32 MB key maps, more than the spares'
// smallest budget: the next select's copies find every one of them
TEST(GroupTables, TheKeyMapsOfEveryCoreAreKeptForTheNextSelect)
{
    qv_test_process_ready();
    f_mp_group_tables_release();
    const unsigned int saved = CPU_COUNT;
    CPU_COUNT = 9;
    const size_t bytes = 32u << 20;
    const uint64_t kind = f_mp_group_kind(7);
    for (unsigned int c = 0; c < CPU_COUNT; c++) f_mp_group_table_keep(malloc(bytes), bytes, kind);
    std::vector<void *> again;
    for (unsigned int c = 0; c < CPU_COUNT; c++) again.push_back(f_mp_group_table_spare(bytes, kind));
    EXPECT_EQ(f_mp_group_table_spare(bytes, kind), nullptr);
    size_t kept = 0;
    for (void *t : again) kept += t != nullptr;
    EXPECT_EQ(kept, (size_t)CPU_COUNT);
    for (void *t : again) free(t);
    CPU_COUNT = saved;
    f_mp_group_tables_release();
}

} // namespace
