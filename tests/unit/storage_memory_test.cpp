/* Memory accounting by object id, the global cell store and its blocks, the
 * own blocks of temporary cell arrays, and the memory-step table. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "storage/storage.h"
#include "storage_test_state.h"

namespace
{

// Flushing first pushes buffered writes out to the file, and rewinding makes the read start at
// byte 0, so the result is all that was written so far. Each chunk is appended with the count
// fread returned, so a short last chunk adds no stale bytes from buf.
std::string read_all(FILE *f)
{
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Every test gets its own StorageTestState and its own temporary log. The block sizes are tiny, so
// block limits are reached after a few cells and positions can be worked out by hand.
class StorageMemory : public ::testing::Test
{
  protected:
    StorageTestState *state = nullptr;
    FILE *log = nullptr;

    void SetUp() override
    {
        // The threadsafe style runs a death test in a freshly executed process instead of carrying
        // on in a bare fork, which matters in a binary that also starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        state = new StorageTestState(false);
        log = tmpfile();
        LOG_FILE = log;
        DEBUG_MEM = QV_NO;
        // With blocks of 100 bytes, a store position splits into block pos / 100 and offset pos %
        // 100: 140 is byte 40 of block 1.
        CELL_BLOCK_INCREMENT_SIZE = 100;
        ARRAY_BLOCK_SIZE_SMALL = 100; /* the position arrays of the tests */
    }

    void TearDown() override
    {
        // LOG_FILE was pointed at this log, so the log stays open until the state object is gone.
        delete state;
        fclose(log);
    }
};

TEST_F(StorageMemory, RegisteredNamesGetTheirIdsAndOtherNamesCountAsOthers)
{
    // Names match exactly: another letter case, a trailing space or an empty name all fall back to
    // OTHERS_ID. Rows with plain numbers pin the id values themselves, not just the constants.
    struct {
        const char *name;
        unsigned int id;
    } cases[] = {
        {"REMOVE_SIZE_ID", REMOVE_SIZE_ID},
        {"SMALL_OBJECT3", 3},
        {"SELECT", SELECT_ID},
        {"SELECT", 12},
        {"CELL_BLOCK", 18},
        {"TMP_CELL_BLOCK", 19},
        {"MEMORY_STEP", MEMORY_STEP_ID},
        {"OTHERS", 23},
        {"sales.amount", OTHERS_ID},
        {"select", OTHERS_ID},
        {"SELECT ", OTHERS_ID},
        {"", OTHERS_ID},
    };
    // OTHERS holds id 23, so 24 is the next free id, and NEW_KIND receives it below.
    EXPECT_EQ(OBJECT_ID_POS, 24u);
    for (const auto &c : cases) EXPECT_EQ(f_mem_get_object_id(c.name), c.id) << c.name;
    EXPECT_EQ(OBJECT_ID_POS, 24u) << "a lookup registers nothing";

    unsigned int id = f_mem_get_object_id2("NEW_KIND", QV_YES);
    EXPECT_EQ(id, 24u);
    EXPECT_EQ(f_mem_get_object_id("NEW_KIND"), 24u);
    EXPECT_EQ(f_mem_get_object_id2("NEW_KIND", QV_YES), 24u) << "registering twice keeps the id";
}

TEST_F(StorageMemory, AllocationCountsOnlyUnderTheDebugSwitch)
{
    EXPECT_EQ(f_mem_malloc(SELECT_ID, 0), nullptr);

    char *a = (char *)f_mem_malloc(SELECT_ID, 64);
    ASSERT_NE(a, nullptr);
    // The memory must arrive zeroed.
    for (int i = 0; i < 64; i++) ASSERT_EQ(a[i], 0);
    f_mem_free(SELECT_ID, a, 64);
    EXPECT_EQ(MEM_ALLOCATED[SELECT_ID], 0);
    EXPECT_EQ(MEM_FREED[SELECT_ID], 0);

    DEBUG_MEM = QV_YES;
    a = (char *)f_mem_malloc(SELECT_ID, 64);
    // Six bytes are the five letters of "hello" plus the terminator, which is the size
    // f_mem_free_s has to work out from the text alone.
    char *text = (char *)f_mem_malloc(WHERE_ID, 6);
    strcpy(text, "hello");
    f_mem_free(SELECT_ID, a, 64);
    f_mem_free_s(WHERE_ID, text);
    // A null text is accepted and adds nothing, so the freed count below stays at 6.
    f_mem_free_s(WHERE_ID, NULL);
    EXPECT_EQ(MEM_ALLOCATED[SELECT_ID], 64);
    EXPECT_EQ(MEM_FREED[SELECT_ID], 64);
    EXPECT_EQ(MEM_ALLOCATED[WHERE_ID], 6);
    EXPECT_EQ(MEM_FREED[WHERE_ID], 6) << "a text is freed with its length plus one";
}

TEST_F(StorageMemory, FreeingUnderTheCellBlockIdReleasesNothing)
{
    DEBUG_MEM = QV_YES;
    char *block = (char *)malloc(32);
    // Under this id the call only adds the size to CELL_STORE_FREED. The block still belongs to
    // the caller, who has to release it with free.
    f_mem_free(CELL_BLOCK_ID, block, 32);
    EXPECT_EQ(CELL_STORE_FREED, 32);
    EXPECT_EQ(MEM_FREED[CELL_BLOCK_ID], 0);
    memset(block, 'x', 32); /* still ours: the sanitizer reports a use after free otherwise */
    free(block);
}

TEST_F(StorageMemory, CellsAreBumpAllocatedAndNeverReachTheEndOfTheirBlock)
{
    EXPECT_EQ(CELL_BLOCK_LIST_POS, 0u);
    // The steps run in order on one store, so each position depends on the cells before it. A cell
    // fits only if offset + size stays strictly below 100: 40 + 39 = 79 fits in block 1, while 60
    // + 40 = 100 does not fit in block 0.
    struct {
        int64_t size;
        int64_t pos;
        unsigned int blocks;
    } steps[] = {
        {60, 0, 1},                 /* a fresh store creates block 0 */
        {40, 100, 2},               /* 60 + 40 reaches the end of block 0: the cell starts block 1 */
        {39, 140, 2}, {20, 179, 2}, /* ends at 198, below the end of block 1 */
        {1, 200, 3},                /* 199 + 1 reaches it */
    };
    int64_t pos = -1;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        char *p = f_mem_malloc_cell(steps[i].size, &pos, NULL);
        EXPECT_EQ(pos, steps[i].pos) << i;
        EXPECT_EQ(CELL_BLOCK_LIST_POS, steps[i].blocks) << i;
        EXPECT_EQ(p, CELL_BLOCK_LIST[pos / 100] + pos % 100) << i;
        // Blocks are counted whole and even with DEBUG_MEM off: at the end the counter is 300,
        // although the five cells take only 160 bytes.
        EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_ID], (int64_t)CELL_BLOCK_LIST_POS * 100) << i;
        // A different letter for each cell lets the checks below tell which cell owns a byte.
        memset(p, 'a' + (int)i, (size_t)steps[i].size);
    }
    EXPECT_EQ(CELL_STORE_POS, 201);
    EXPECT_EQ(CELL_BLOCK_LIST[0][59], 'a');
    EXPECT_EQ(CELL_BLOCK_LIST[0][60], 'D') << "bytes no cell covers hold 'D'";
    EXPECT_EQ(CELL_BLOCK_LIST[1][0], 'b');
    EXPECT_EQ(CELL_BLOCK_LIST[1][99], 'D');
    EXPECT_EQ(CELL_BLOCK_LIST[2][0], 'e');
}

TEST_F(StorageMemory, FillCoversEveryByteOfTheBlockAndNoByteAroundIt)
{
    // CPU_COUNT is changed for each case, so the value found here is put back at the end.
    const unsigned int cores = CPU_COUNT;
    const size_t guard = 64, mb = 1u << 20;
    struct {
        size_t size, offset; /* offset: of the block from a 2 MB bound */
        unsigned int cpu_count;
    } cases[] = {
        {1, 0, 15},              /* one thread */
        {16 * mb, 0, 15},        /* the size at which a second part starts */
        {16 * mb + 1, 3, 15},    /* two parts, the block off every page bound */
        {40 * mb + 7, 5, 15},    /* three parts meeting at huge page bounds */
        {70 * mb + 5, 1, 4},     /* fewer cores than the size asks */
        {70 * mb + 5, 2 * mb - 1, 1},
    };
    for (const auto &c : cases) {
        CPU_COUNT = c.cpu_count;
        // Rounding up to a 2 MB bound and adding the offset can each use almost 2 MB, hence the 4
        // MB on top of the block and its two guards.
        const size_t bytes = c.size + 4 * mb + 2 * guard;
        char *room = (char *)malloc(bytes);
        ASSERT_NE(room, nullptr);
        // Adding the guard before rounding up keeps at least 64 bytes of room in front of the
        // block, even when malloc returns an address already on a 2 MB bound.
        char *at = (char *)(((uintptr_t)room + guard + 2 * mb - 1) & ~(uintptr_t)(2 * mb - 1)) + c.offset;
        // Everything starts as 'x', so a byte the fill missed and a byte written outside the block
        // both show up.
        memset(room, 'x', bytes);
        f_mem_fill(at, 'D', c.size);
        size_t wrong = 0;
        for (size_t i = 0; i < c.size; i++) wrong += at[i] != 'D';
        EXPECT_EQ(wrong, 0u) << c.size << " bytes at " << c.offset;
        for (size_t i = 1; i <= guard; i++) {
            EXPECT_EQ(at[-(ptrdiff_t)i], 'x') << c.size << " bytes at " << c.offset;
            EXPECT_EQ(at[c.size + i - 1], 'x') << c.size << " bytes at " << c.offset;
        }
        free(room);
    }
    CPU_COUNT = cores;
}

TEST_F(StorageMemory, GlobalCellAsBigAsABlockIsRefused)
{
    unsigned int err = 0;
    int64_t pos = -1;
    // A cell of 100 bytes would reach the end of even an empty block. This variant returns null
    // and reports 221 through err, whereas f_mem_malloc_cell ends the process for the same
    // request.
    EXPECT_EQ(f_mem_malloc_cell2(100, &pos, NULL, &err), nullptr);
    EXPECT_EQ(err, 221u);
    EXPECT_EQ(CELL_STORE_POS, 0) << "a refused cell moves nothing";
    // The statement runs in a child process, so clearing LOG_FILE there leaves this process
    // untouched. The message is matched against the child's stderr.
    EXPECT_EXIT(
        {
            LOG_FILE = NULL;
            f_mem_malloc_cell(100, &pos, NULL);
        },
        ::testing::ExitedWithCode(255), "ERROR 1-39");
}

TEST_F(StorageMemory, OneReleasedBlockIsKeptAndHandedOutFirst)
{
    char *first = f_mem_get_new_block();
    char *second = f_mem_get_new_block();
    EXPECT_EQ(first[0], 'D');
    EXPECT_EQ(first[99], 'D');
    // This mark shows later that the block came back with its old contents, not filled with 'D'
    // again.
    first[0] = 'k';
    f_mem_free_block(first);
    // The second pointer must not be used after this call.
    f_mem_free_block(second); /* freed: only one is kept */
    EXPECT_EQ(CELL_BLOCK_TO_RECYCLE_LIST_POS, 1u);
    char *again = f_mem_get_new_block();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again[0], 'k') << "a kept block is not refilled";
    EXPECT_EQ(CELL_BLOCK_TO_RECYCLE_LIST_POS, 0u);
    // Taking the block out of the recycle list hands it to the caller, so the test frees it.
    free(again);
}

/* a temporary cell array's own store, as the cell-array constructor sets it up */
struct TmpStore {
    CELL_ARRAY c{};
    explicit TmpStore(int64_t increment)
    {
        c.is_tmp = QV_YES;
        c.TMP_CELL_BLOCK_INCREMENT_SIZE = increment;
    }
    // The blocks go first because their addresses are in the list. The list is then released with
    // its capacity, TMP_CELL_STORE_LEN, not with the number of blocks in use.
    ~TmpStore()
    {
        for (unsigned int i = 0; i < c.TMP_CELL_BLOCK_LIST_POS; i++) free(c.TMP_CELL_BLOCK_LIST[i]);
        f_mem_free(SMALL_OBJECT_ID, c.TMP_CELL_BLOCK_LIST, c.TMP_CELL_STORE_LEN * sizeof(char *));
    }
};

TEST_F(StorageMemory, TemporaryCellTooBigForABlockGetsABlockOfItsOwn)
{
    TmpStore t(100);
    int64_t pos = -1;
    // A nonzero start value proves that a successful call resets err to 0.
    unsigned int err = 99;
    char *small = f_mem_malloc_cell2(30, &pos, &t.c, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(pos, 0);
    memset(small, 's', 30);

    std::string literal(100000, 'q'); /* a long quoted literal */
    char *big = f_mem_malloc_cell2((int64_t)literal.size(), &pos, &t.c, &err);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(err, 0u);
    // Positions count blocks in steps of the increment, whatever a block's real size: block 1
    // starts at 100 although it is 100001 bytes long.
    EXPECT_EQ(pos, 100) << "the own-size block takes the next block position";
    memcpy(big, literal.data(), literal.size());

    char *next = f_mem_malloc_cell2(10, &pos, &t.c, &err);
    EXPECT_EQ(pos, 200) << "the cell after it opens a new block";
    memset(next, 'n', 10);
    EXPECT_EQ(t.c.TMP_CELL_BLOCK_LIST_POS, 3u);
    // The own block is one byte longer than its cell, so this cell too ends before the end of its
    // block. The sum is 100201.
    EXPECT_EQ(t.c.TMP_MEM_ALLOCATED, 100 + 100001 + 100);
    EXPECT_EQ(MEM_ALLOCATED[CELL_BLOCK_TMP_ID], t.c.TMP_MEM_ALLOCATED);

    /* every position maps back to its bytes */
    ARRAY *positions = f_array_init_tmp_small(NULL, "positions", "POINTER_ARRAY;");
    f_array_put_cell_pos_at_line(positions, 0, 0);
    f_array_put_cell_pos_at_line(positions, 1, 100);
    f_array_put_cell_pos_at_line(positions, 2, 200);
    // Position 300 maps to block 3, but only blocks 0 to 2 exist, so the lookup must give null.
    f_array_put_cell_pos_at_line(positions, 3, 300);
    EXPECT_EQ(f_array_get_pointer(positions, 0, &t.c), small);
    EXPECT_EQ(std::string(f_array_get_pointer(positions, 1, &t.c), literal.size()), literal);
    EXPECT_EQ(f_array_get_pointer(positions, 2, &t.c), next);
    EXPECT_EQ(f_array_get_pointer(positions, 3, &t.c), nullptr) << "no block 3";
    f_array_drop2(positions, QV_YES);
}

TEST_F(StorageMemory, TemporaryBlockListGrowsPastItsCapacity)
{
    TmpStore t(10);
    int64_t pos = -1;
    // Two cells of 9 bytes cannot share a block of 10, so every pass opens a block and cell i
    // lands at i * 10.
    for (int i = 0; i < 1500; i++) {
        char *p = f_mem_malloc_cell(9, &pos, &t.c);
        ASSERT_EQ(pos, (int64_t)i * 10);
        memset(p, 'a' + i % 26, 9);
    }
    EXPECT_EQ(t.c.TMP_CELL_STORE_LEN, 2000u);
    // Blocks opened before the list grew must still be reachable through the enlarged list with
    // their contents intact.
    for (int i = 0; i < 1500; i++) ASSERT_EQ(t.c.TMP_CELL_BLOCK_LIST[i][0], 'a' + i % 26) << i;
}

TEST_F(StorageMemory, ConcurrentCellAllocationsNeverOverlap)
{
    // A block of 1000 holds 142 cells of 7 bytes, since 994 is below 1000 and 1001 is not. The
    // 16000 cells therefore need many new blocks, and threads compete for those as well as for
    // space inside a block.
    CELL_BLOCK_INCREMENT_SIZE = 1000;
    const int threads = 8, per_thread = 2000;
    std::vector<std::vector<int64_t>> positions(threads);
    std::vector<std::thread> workers;
    // Each thread appends only to its own vector, and the outer vector already has its full size,
    // so recording positions needs no lock.
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t, &positions] {
            for (int i = 0; i < per_thread; i++) {
                int64_t pos;
                char *p = f_mem_malloc_cell(7, &pos, NULL);
                memset(p, 'a' + t, 7);
                positions[t].push_back(pos);
            }
        });
    for (auto &w : workers) w.join();
    for (int t = 0; t < threads; t++)
        for (int64_t pos : positions[t]) {
            const char *p = CELL_BLOCK_LIST[pos / 1000] + pos % 1000;
            // Each thread writes its own letter, so a cell overlapped by another thread's would
            // contain a foreign letter.
            ASSERT_EQ(std::string(p, 7), std::string(7, 'a' + t)) << pos;
            ASSERT_LT(pos % 1000 + 7, 1000);
        }
}

TEST_F(StorageMemory, MemoryStepTable)
{
    /* the process table (built by other suites) is set aside: it is built only once */
    unsigned int old_size = MEMORY_STEP_SIZE;
    bool had_table = MEMORY_STEP != nullptr;
    // The existing table has to go before a table of 1000 entries can be built.
    if (had_table) f_free_memory_step();
    MEMORY_STEP_SIZE = 1000;
    f_init_memory_step();
    // A step is the smallest power of two not below n, with 1 for n = 0: 3 gives 4, 8 stays 8 and
    // 9 gives 16.
    const unsigned int first[] = {1, 1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (unsigned int n = 0; n < 10; n++) EXPECT_EQ(MEMORY_STEP[n], first[n]) << n;
    EXPECT_EQ(MEMORY_STEP[999], 1024u);
    EXPECT_EQ(MEMORY_STEP[512], 512u);
    EXPECT_EQ(MEMORY_STEP[513], 1024u);

    /* beyond the table the step is computed: the table is never rebuilt under its readers */
    unsigned int *table = MEMORY_STEP;
    struct {
        // 1000 is the first index outside the table. 1u << 31 is the highest power of two in 32
        // bits and must come back as itself, without doubling past the range.
        unsigned int n, step;
    } beyond[] = {{1000, 1024}, {1025, 2048}, {25000000, 33554432}, {1u << 31, 1u << 31}};
    for (const auto &b : beyond) EXPECT_EQ(f_get_mem_step(b.n), b.step) << b.n;
    EXPECT_EQ(MEMORY_STEP, table);
    EXPECT_EQ(MEMORY_STEP_SIZE, 1000u);
    for (unsigned int n = 0; n < 1000; n++) ASSERT_EQ(f_get_mem_step(n), MEMORY_STEP[n]) << n;
    f_free_memory_step();
    EXPECT_EQ(f_get_mem_step(5), 8u) << "no table: computed";
    // The old size is restored before the rebuild, because f_init_memory_step takes the table size
    // from it.
    MEMORY_STEP_SIZE = old_size;
    if (had_table) f_init_memory_step();
}

TEST_F(StorageMemory, ReportShowsTheIdsTheOptionAsksFor)
{
    unsigned int old_threshold = DEBUG_FUNCTION[12]; /* the report's log id */
    DEBUG_FUNCTION[12] = 0;
    // The counters are set directly, so the expected figures are plain sums: 20 + 2 = 22 MB
    // allocated, less 5 MB freed leaves 17 MB, with a MB counted as 1000000 bytes. SELECT alone
    // holds 15 MB and WHERE 2 MB.
    MEM_ALLOCATED[SELECT_ID] = 20000000;
    MEM_FREED[SELECT_ID] = 5000000;
    MEM_ALLOCATED[WHERE_ID] = 2000000;
    struct {
        char option;
        bool select_shown, where_shown, detail_totals;
    } cases[] = {{'1', false, false, false}, {'s', true, false, true}, {'d', true, true, true}};
    for (const auto &c : cases) {
        // A new file for each option keeps one report's text out of the next check. LOG_FILE goes
        // back to the fixture's log before this file is closed.
        FILE *f = tmpfile();
        LOG_FILE = f;
        f_mem_status(c.option);
        std::string out = read_all(f);
        LOG_FILE = log;
        fclose(f);
        // Comparing with the expected flag also checks that a name is absent when the option
        // should leave it out.
        EXPECT_EQ(out.find("OBJECT_NAME : SELECT") != std::string::npos, c.select_shown) << c.option;
        EXPECT_EQ(out.find("OBJECT_NAME : WHERE") != std::string::npos, c.where_shown) << c.option;
        EXPECT_EQ(out.find("TOTAL MEM_ALLOCATED : 22 MB") != std::string::npos, c.detail_totals) << c.option;
        EXPECT_NE(out.find("TOTAL MEM_CURRENT : 17 MB"), std::string::npos) << c.option;
        if (c.select_shown) {
            EXPECT_NE(out.find("MEM_CURRENT : 15 MB"), std::string::npos) << c.option;
        }
    }
    DEBUG_FUNCTION[12] = old_threshold;
}

} // namespace
