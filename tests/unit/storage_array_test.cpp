/* Block arrays: every kind filled past several blocks and read back through
 * block caches from several threads, packed values at every bit width and the
 * rebuild to a wider packing, readers running while an array grows, is rebuilt
 * or spills, slot reuse and deferred drops, and a not-in-memory array that
 * spills to its TMP file and reloads from its data file, and blocks cut from
 * huge-page chunks. */
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "storage/storage.h"
#include "storage/storage_int.h" /* the reader announcement of spilled blocks */
#include "storage_test_state.h"

namespace
{

// The walk calls this for each entry. The result of remove() is passed back because a nonzero
// return stops the walk. A directory can only be removed once it is empty, so the walk has to
// visit its contents first.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Reads in pieces of up to 4096 bytes until fread gives 0. A file that cannot be opened gives an
// empty string, just as an empty file does, so a test that needs the file must check the size or
// the content.
std::string file_bytes(const std::string &path)
{
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// The index counts 4-byte words, not bytes: index 100 reads bytes 400 to 403. The copy through
// memcpy avoids an unaligned read. Nothing checks the bounds here, so the caller asserts the size
// of the bytes first.
unsigned int word_at(const std::string &bytes, size_t index)
{
    unsigned int w;
    memcpy(&w, bytes.data() + index * 4, 4);
    return w;
}

class StorageArray : public ::testing::Test
{
  protected:
    // Environment variable that hands the parent's directory to the child process of a death test.
    // A test process that finds it set takes the directory over instead of making one.
    static constexpr const char *ROOT_ENV = "QV_ARRAY_TEST_ROOT";
    StorageTestState *state = nullptr;
    // The storage globals point into internal_dir and tmp_dir, so these strings must neither
    // change nor go away while a test uses arrays.
    std::string root, internal_dir, tmp_dir;
    bool owns_root = true;
    FILE *log = nullptr;

    void SetUp() override
    {
        // In this style the child starts the test program again and runs the test from its
        // beginning, so SetUp runs a second time there. That avoids a plain fork in a process that
        // may have threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        /* a death test's child runs in its parent's directory, which the parent removes */
        if (const char *parent_root = getenv(ROOT_ENV)) {
            root = parent_root;
            owns_root = false;
        } else {
            char tmpl[] = "/tmp/qv_array_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            root = tmpl;
            setenv(ROOT_ENV, root.c_str(), 1);
        }
        internal_dir = root + "/INT";
        tmp_dir = root + "/TMP";
        // The results are ignored on purpose of reuse: in a death test's child both directories
        // already exist and mkdir fails harmlessly.
        mkdir(internal_dir.c_str(), 0700);
        mkdir(tmp_dir.c_str(), 0700);
        state = new StorageTestState(true);
        INTERNAL_FILES_DIR = (char *)internal_dir.c_str();
        TMP_FILES_DIR = (char *)tmp_dir.c_str();
        ARRAY_BLOCK_SIZE_SMALL = 100;
        ARRAY_BLOCK_SIZE_BIG = 10000;
        BIG_DATA = QV_YES;
        SHUTDOWN_IN_PROGRESS = QV_NO;
        DEBUG_MEM = QV_NO;
        log = tmpfile();
        LOG_FILE = log;
        // Made after the state and the block sizes are set. It is a temporary array and so takes
        // no slot of the global list, which is why the first array a test makes can be expected at
        // slot 0.
        DIRTY_ARRAY_POS_LIST = f_array_init_tmp_small(NULL, "DIRTY_ARRAY_POS_LIST", "");
    }

    void TearDown() override
    {
        // The list goes while the storage state and the log file still exist; the state is deleted
        // next and the log is closed after it.
        f_array_drop2(DIRTY_ARRAY_POS_LIST, QV_YES);
        delete state;
        fclose(log);
        if (owns_root) {
            unsetenv(ROOT_ENV);
            // FTW_DEPTH gives the contents of a directory before the directory itself, which
            // remove_entry needs. FTW_PHYS keeps the walk from following symbolic links out of the
            // tree. At most 16 directories are held open at once.
            nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    // The path comes from the storage allocator and belongs to the caller, so it is copied into a
    // string and released through f_mem_free_s. It depends on the array's slot and name: slot 0
    // and t.saved give 0000_t.saved.arr.
    std::string data_file(ARRAY *parr)
    {
        char *path = f_array_data_file_path(INTERNAL_FILES_DIR, parr);
        std::string s = path;
        f_mem_free_s(SMALL_OBJECT3_ID, path);
        return s;
    }

    // A spilled block leaves NULL in its entry of the table, so counting the other entries gives
    // the blocks still held. It looks at big_val_list alone and takes no reader announcement, so
    // call it for integer arrays that no thread is changing.
    static unsigned int in_memory_blocks(ARRAY *parr)
    {
        unsigned int n = 0;
        for (unsigned int i = 0; i < parr->block_count; i++) n += parr->big_val_list[i] != NULL;
        return n;
    }
};

/* ---------------------------------------------------------------- every kind */

enum Kind { INT, FLOAT, POINTER, CHAR };

// The option decides how the array is made and the kind decides which accessors the test uses, so
// the two must agree in each row. The label only names the row in failure messages.
struct KindCase {
    const char *label;
    const char *option;
    unsigned int is_tmp;
    Kind kind;
};

/* the value each kind stores at a line; the same number drives every kind */
unsigned int int_value(unsigned int i)
{
    return (i * 7919u) % 100000u;
}

bool check_line(ARRAY *parr, Kind kind, unsigned int i, THREAD_BLOCK *th)
{
    switch (kind) {
        case INT:
            return f_array_get2(parr, i, th) == int_value(i);
        case FLOAT:
            return f_array_get_float(parr, i) == (float)i * 0.5f;
        case POINTER:
            return f_array_get_cell_pos(parr, i) == (int64_t)i * 1000000007LL;
        case CHAR:
            return f_array_get_char(parr, i) == (char)('a' + i % 26);
    }
    return false;
}

// Integers are appended, so the line number only chooses the value: the caller must start with an
// empty array and go through the lines in order. The other kinds write at the given line. A failed
// ASSERT leaves this function only, not the test that called it.
void fill_line(ARRAY *parr, Kind kind, unsigned int i)
{
    switch (kind) {
        case INT:
            ASSERT_EQ(f_array_put(parr, int_value(i)), 0u);
            break;
        case FLOAT:
            f_array_put_float_at_line(parr, i, (float)i * 0.5f);
            break;
        case POINTER:
            f_array_put_cell_pos_at_line(parr, i, (int64_t)i * 1000000007LL);
            break;
        case CHAR:
            f_array_put_char_at_line(parr, i, (char)('a' + i % 26));
            break;
    }
}

TEST_F(StorageArray, EveryKindFillsPastSeveralBlocksAndReadsBackFromManyThreads)
{
    const KindCase cases[] = {
        {"unsigned int", "", QV_NO, INT},
        {"packed", "COMPRESSION;", QV_NO, INT},
        {"not in memory", "SEQUENTIAL;", QV_NO, INT},
        {"temporary", "", QV_YES, INT},
        {"temporary packed", "COMPRESSION;", QV_YES, INT},
        {"float", "FLOAT_ARRAY;", QV_NO, FLOAT},
        {"double mirror", "RES_FLOAT_ARRAY;", QV_NO, FLOAT},
        {"cell position", "POINTER_ARRAY;", QV_NO, POINTER},
        {"character", "CHAR_ARRAY;", QV_NO, CHAR},
    };
    const unsigned int lines = 2500; /* 25 blocks of 100: past the one-by-one growth of the table */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ARRAY *parr = f_array_init(NULL, "t.c", c.option, QV_YES, c.is_tmp);
        for (unsigned int i = 0; i < lines; i++) fill_line(parr, c.kind, i);
        EXPECT_EQ(parr->small_val_pos, lines);
        EXPECT_GE(parr->block_count, 25u);
        if (strstr(c.option, "SEQUENTIAL;")) {
            EXPECT_EQ(in_memory_blocks(parr), 1u) << "only the last block stays in memory";
        }

        std::atomic<unsigned int> wrong{0};
        std::vector<std::thread> readers;
        for (unsigned int t = 0; t < 8; t++)
            readers.emplace_back([&, t] {
                // Each thread makes its own cache, so no two threads load blocks into the same
                // one. For arrays held in memory the factory gives NULL, which the reads accept.
                THREAD_BLOCK *th = f_th_block_factory2(parr);
                for (unsigned int n = 0; n < lines; n++) {
                    unsigned int i = t % 2 ? lines - 1 - n : (n * 37 + t) % lines; /* jump between blocks */
                    if (!check_line(parr, c.kind, i, th)) wrong++;
                }
                f_th_block_free(th);
            });
        for (auto &r : readers) r.join();
        EXPECT_EQ(wrong.load(), 0u);
        if (c.kind == FLOAT && parr->res_float_array_len >= 0) {
            EXPECT_EQ(f_array_get_res_float(parr, 2499), 1249.5);
        }
        f_array_drop2(parr, QV_NO);
    }
}

// Runs of values appended at once give the array that appending them one by one
// gives, whatever the runs' lengths against the blocks' and packed words' bounds
// and the widenings of a packed array in the middle of a run.
TEST_F(StorageArray, AppendedRunsGiveTheArrayOfSingleAppends)
{
    const struct {
        const char *label, *option;
        unsigned int is_tmp;
        int bits; /* of a packed array made at that width; 0: the array's own start */
    } cases[] = {{"unsigned int", "", QV_NO, 0},
                 {"packed", "COMPRESSION;", QV_NO, 0},
                 {"packed at 3 bits", "COMPRESSION;", QV_YES, 3},
                 {"packed at 8 bits", "COMPRESSION;", QV_YES, 8},
                 {"not in memory", "SEQUENTIAL;", QV_NO, 0},
                 {"temporary", "", QV_YES, 0}};
    // For an unpacked array, 1 and 99 together end exactly at the first block's bound, the next
    // 100 fill block 1 exactly, and 250 and 401 cross several bounds. The 0 tests an empty run.
    // The total is 1000 lines, again a block bound.
    const size_t runs[] = {1, 99, 100, 7, 250, 0, 3, 401, 1, 100, 38};
    // A width of 0 cannot be asked for, so it selects the plain constructor, where a packed array
    // starts at its own width. Any other width is passed on to f_array_init2.
    auto make = [](const auto &c, const char *name) {
        return c.bits ? f_array_init2(NULL, name, c.option, QV_YES, QV_YES, c.is_tmp, c.bits)
                      : f_array_init(NULL, name, c.option, QV_YES, c.is_tmp);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ARRAY *one = make(c, "t.one");
        ARRAY *runs_of = make(c, "t.runs");
        std::vector<unsigned int> values;
        for (size_t run : runs) {
            std::vector<unsigned int> chunk;
            for (size_t i = 0; i < run; i++) { /* small values, now and then one that widens a packed array */
                const unsigned int line = (unsigned int)(values.size() + i);
                chunk.push_back(line % 397 == 396 ? line * 13 : line % 7);
            }
            for (unsigned int v : chunk) ASSERT_EQ(f_array_put(one, v), 0u);
            // For the run of length 0 the count is 0 and data() may be a null pointer; the call
            // must still return 0 and leave the counters alone.
            ASSERT_EQ(f_array_put_list(runs_of, chunk.data(), chunk.size()), 0u);
            values.insert(values.end(), chunk.begin(), chunk.end());
            // The counters are compared after each run, not just at the end, so a difference shows
            // up at the run that caused it. The block count also proves that a run leaves the same
            // spare block behind as single appends do.
            ASSERT_EQ(runs_of->small_val_pos, one->small_val_pos);
            ASSERT_EQ(runs_of->big_val_pos, one->big_val_pos);
            ASSERT_EQ(runs_of->block_count, one->block_count);
        }
        THREAD_BLOCK *th = f_th_block_factory2(runs_of);
        for (unsigned int i = 0; i < values.size(); i++) ASSERT_EQ(f_array_get2(runs_of, i, th), values[i]) << i;
        f_th_block_free(th);
        f_array_drop2(one, QV_NO);
        f_array_drop2(runs_of, QV_NO);
    }
}

TEST_F(StorageArray, CacheIsOnlyMadeForNotInMemoryArrays)
{
    ARRAY *in_memory = f_array_init_small(NULL, "a", "");
    ARRAY *sequential = f_array_init_small(NULL, "b", "SEQUENTIAL;");
    ARRAY *tmp_sequential = f_array_init_tmp_small(NULL, "c", "SEQUENTIAL;");
    EXPECT_EQ(f_th_block_factory2(NULL), nullptr);
    EXPECT_EQ(f_th_block_factory2(in_memory), nullptr);
    EXPECT_EQ(f_th_block_factory2(tmp_sequential), nullptr) << "temporary arrays stay in memory";
    THREAD_BLOCK *th = f_th_block_factory2(sequential);
    ASSERT_NE(th, nullptr);
    // A fresh cache is not tied to an array yet.
    EXPECT_EQ(th->parr, nullptr);
    f_th_block_free(th);
    f_th_block_free(NULL);
    f_array_drop2(tmp_sequential, QV_NO);
}

/* ---------------------------------------------------------------- packing */

TEST_F(StorageArray, NewPackedArrayStartsAtOneBitAndRebuildsAt31)
{
    ARRAY *parr = f_array_init_small(NULL, "t.packed", "COMPRESSION;");
    EXPECT_EQ(f_array_bit_len(parr), 1u);
    EXPECT_EQ(parr->priv->packing->big_val_len, 32u);
    f_array_put(parr, 0);
    f_array_put(parr, 1);
    f_array_put(parr, 1);
    // Values are packed from the high bit down: 0, 1, 1 gives the bits 011 followed by 29 zeros,
    // which is 0x60000000.
    EXPECT_EQ(parr->big_val_list[0][0], 0x60000000u);
    EXPECT_EQ(parr->small_val_pos, 3u);
    // big_val_pos counts words, and three values of 1 bit have not yet filled the first word of
    // 32. After the rebuild each value takes a word, so it becomes 4.
    EXPECT_EQ(parr->big_val_pos, 0u);

    // The rebuild makes a scratch array, which takes the next unused slot. Remembering that number
    // now lets the end of the test check that the slot was given back.
    unsigned int slots_before = GLOBAL_ARRAY_POS;
    f_array_put(parr, 10);
    EXPECT_EQ(f_array_bit_len(parr), 31u);
    EXPECT_EQ(parr->priv->packing->big_val_len, 1u);
    // The limit is exclusive: 2147483648 is 2 to the power 31, one more than the largest value
    // that 31 bits hold.
    EXPECT_EQ(parr->priv->packing->small_val_max, 2147483648u);
    EXPECT_EQ(parr->big_val_list[0][3], 20u) << "one value per word, shifted left by one bit";
    EXPECT_EQ(parr->big_val_pos, 4u);
    const unsigned int stored[] = {0, 1, 1, 10};
    for (unsigned int i = 0; i < 4; i++) EXPECT_EQ(f_array_get(parr, i), stored[i]) << i;
    EXPECT_EQ(parr->array_pos, 0u) << "the rebuilt array keeps its slot";
    EXPECT_STREQ(parr->name, "t.packed");
    EXPECT_EQ(GLOBAL_ARRAY_LIST[slots_before].is_drop, QV_YES) << "the scratch slot is released";
}

TEST_F(StorageArray, PackedValuesAtEveryBitWidth)
{
    for (unsigned int bits = 1; bits <= 31; bits++) {
        SCOPED_TRACE(bits);
        ARRAY *parr = f_array_init2(NULL, "packed", "COMPRESSION;", QV_YES, QV_YES, QV_YES, (int)bits);
        // With 5 bits a word holds 6 values and leaves 2 bits unused, and the mask is 31. The loop
        // ends at 31 bits, which also keeps the shift below the word's 32 bits, where it would be
        // undefined.
        unsigned int per_word = 32 / bits, mask = (1u << bits) - 1;
        unsigned int count = 3 * 100 * per_word + 5; /* past three full blocks of words */
        auto value = [mask](unsigned int i) { return (i * 2654435761u + 12345u) & mask; };
        for (unsigned int i = 0; i < count; i++) ASSERT_EQ(f_array_put(parr, value(i)), 0u);
        EXPECT_EQ(f_array_bit_len(parr), bits) << "no value needed a wider packing";
        EXPECT_EQ(parr->priv->packing->big_val_len, per_word);
        EXPECT_GE(parr->block_count, 4u);
        // The first value sits in the topmost bits, so shifting the word right by the rest leaves
        // it alone: with 5 bits the shift is 27.
        EXPECT_EQ(parr->big_val_list[0][0] >> (32 - bits), value(0)) << "value 0 in the high bits";
        EXPECT_EQ(f_array_put(parr, mask), 0u) << "the largest value that fits";
        for (unsigned int i = 0; i < count; i++) ASSERT_EQ(f_array_get(parr, i), value(i)) << i;
        EXPECT_EQ(f_array_get(parr, count), mask);

        if (bits < 31) {
            // mask + 1 is the smallest value that does not fit, for example 32 at 5 bits. It moves
            // the whole array to 31 bits, whatever the old width, and all earlier values must
            // survive the repacking.
            EXPECT_EQ(f_array_put(parr, mask + 1), 0u);
            EXPECT_EQ(f_array_bit_len(parr), 31u);
            for (unsigned int i = 0; i < count; i++)
                ASSERT_EQ(f_array_get(parr, i), value(i)) << "after the rebuild, line " << i;
            EXPECT_EQ(f_array_get(parr, count + 1), mask + 1);
        } else {
            // 31 bits is the widest packing, so there is nothing to rebuild to and a value with
            // the top bit set must be refused with an error and leave the count as it was.
            unsigned int before = parr->small_val_pos;
            EXPECT_EQ(f_array_put(parr, 1u << 31), QV_ERR_PACKED_VALUE_TOO_BIG);
            EXPECT_EQ(f_array_put(parr, 0xFFFFFFFFu), QV_ERR_PACKED_VALUE_TOO_BIG);
            EXPECT_EQ(parr->small_val_pos, before) << "a refused value stores nothing";
            EXPECT_EQ(f_array_get(parr, count), mask);
        }
        f_array_drop2(parr, QV_NO);
    }
}

TEST_F(StorageArray, ValueTooBigForAPackedArrayIsRefusedWithoutARebuildLoop)
{
    ARRAY *parr = f_array_init_small(NULL, "t.packed", "COMPRESSION;");
    f_array_put(parr, 1);
    // 3000000000 needs all 32 bits. The refusal has to come before any rebuild, as the unchanged
    // width of 1 bit shows; the 7 that follows is then still accepted and does widen the array.
    EXPECT_EQ(f_array_put(parr, 3000000000u), QV_ERR_PACKED_VALUE_TOO_BIG);
    EXPECT_EQ(parr->small_val_pos, 1u);
    EXPECT_EQ(f_array_bit_len(parr), 1u) << "nothing was rebuilt for a value that fits no width";
    EXPECT_EQ(f_array_put(parr, 7), 0u);
    EXPECT_EQ(f_array_get(parr, 0), 1u);
    EXPECT_EQ(f_array_get(parr, 1), 7u);
}

/* ---------------------------------------------------------------- readers during writes */

/* A writer appends while readers read every line already counted: the block
 * table grows, a packed array is rebuilt from 1 to 31 bits, a not-in-memory
 * array spills its blocks. Readers must always read the right value (and the
 * sanitizer build reports any read of freed memory). */
TEST_F(StorageArray, ReadersNeverSeeFreedMemoryWhileTheArrayChanges)
{
    struct {
        const char *label, *option;
        unsigned int lines;
        unsigned int first_big_line; /* values before it are 0 or 1 */
        int rounds;                  /* a rebuild happens once per array: repeat it */
    } cases[] = {
        {"growing table", "", 120000, 0, 1},
        {"packed rebuilt", "COMPRESSION;", 12000, 10000, 12},
        {"not in memory", "SEQUENTIAL;", 60000, 0, 1},
    };
    for (const auto &c : cases)
        for (int round = 0; round < c.rounds; round++) {
            SCOPED_TRACE(c.label);
            auto value = [&c](unsigned int i) {
                return i < c.first_big_line ? (i * 13u >> 2) & 1u : i * 31u + 2u;
            };
            ARRAY *parr = f_array_init_small(NULL, "t.c", c.option);
            std::atomic<bool> done{false};
            std::atomic<unsigned long> wrong{0}, reads{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 4; t++)
                readers.emplace_back([&, t] {
                    THREAD_BLOCK *th = f_th_block_factory2(parr);
                    unsigned int seed = 17u + t;
                    while (!done.load()) {
                        // The count is read once, with acquire order, and the lines below are all
                        // picked under that number, so a reader asks only for lines the writer has
                        // already counted even while the count goes on rising.
                        unsigned int n = __atomic_load_n(&parr->small_val_pos, __ATOMIC_ACQUIRE);
                        if (n == 0) continue;
                        for (int k = 0; k < 64; k++) { /* half near the end, half anywhere */
                            seed = seed * 1103515245u + 12345u;
                            unsigned int i =
                                k < 32 ? n - 1 - (seed >> 8) % (n < 100 ? n : 100) : (seed >> 4) % n;
                            if (f_array_get2(parr, i, th) != value(i)) wrong++;
                            reads++;
                        }
                    }
                    f_th_block_free(th);
                });
            for (unsigned int i = 0; i < c.lines; i++) {
                f_array_put(parr, value(i));
                // The writer pauses once 100 lines are in, until the readers have done 1000 reads
                // between them. Without this pause a short array could be finished before the
                // reader threads had even started, and the test would prove nothing.
                while (i == 99 && reads.load() < 1000) /* the readers are at work before the array changes */
                    std::this_thread::yield();
            }
            done = true;
            // The readers must be joined before the drop further down, since they use the array
            // and free their caches for it on the way out.
            for (auto &r : readers) r.join();
            EXPECT_EQ(wrong.load(), 0u);
            if (c.first_big_line) {
                EXPECT_EQ(f_array_bit_len(parr), 31u);
            }
            THREAD_BLOCK *th = f_th_block_factory2(parr);
            for (unsigned int i = 0; i < c.lines; i++) ASSERT_EQ(f_array_get2(parr, i, th), value(i)) << i;
            f_th_block_free(th);
            f_array_drop2(parr, QV_NO);
        }
}

/* A block that a reader may still be reading is not freed when it spills: the
 * append that spills it waits until that reader is done. */
TEST_F(StorageArray, SpilledBlockIsFreedOnlyAfterItsReadersLeave)
{
    ARRAY *parr = f_array_init_small(NULL, "t.c", "SEQUENTIAL;");
    // 99 lines leave one free position in block 0, so the next append is the one that fills it and
    // causes the spill.
    for (unsigned int i = 0; i < 99; i++) f_array_put(parr, i);
    // The returned epoch says which announcement this reader made and must be handed back
    // unchanged to the matching exit call.
    unsigned int epoch = _f_array_reader_enter(parr); /* a reader inside block 0 */
    std::atomic<bool> spilled{false};
    std::thread writer([&] {
        f_array_put(parr, 99); /* fills block 0: the next block is added and block 0 spills */
        spilled = true;
    });
    // The pause gives the writer time to reach its wait. The flag is set only after the append has
    // returned, so it must still be false while the reader is announced.
    usleep(200000);
    EXPECT_FALSE(spilled.load()) << "block 0 was freed under its reader";
    // The reader has to leave before the join: the append waits for this reader, so joining first
    // would block both threads forever.
    _f_array_reader_exit(parr, epoch);
    writer.join();
    EXPECT_TRUE(spilled.load());
    EXPECT_EQ(parr->big_val_list[0], nullptr);
    THREAD_BLOCK *th = f_th_block_factory2(parr);
    EXPECT_EQ(f_array_get2(parr, 42, th), 42u);
    f_th_block_free(th);
}

/* ---------------------------------------------------------------- slots and drops */

TEST_F(StorageArray, DroppedSlotIsReusedBeforeTheListGrows)
{
    ARRAY *a = f_array_init_small(NULL, "a", "");
    ARRAY *b = f_array_init_small(NULL, "b", "");
    ARRAY *c = f_array_init_big(NULL, "c", "");
    EXPECT_EQ(a->array_pos, 0u);
    EXPECT_EQ(b->array_pos, 1u);
    EXPECT_EQ(c->array_pos, 2u);
    EXPECT_EQ(GLOBAL_ARRAY_POS, 3u);
    f_array_put(b, 42);
    f_array_drop2(b, QV_NO);
    EXPECT_EQ(GLOBAL_ARRAY_LIST[1].is_drop, QV_YES);

    ARRAY *d = f_array_init_small(NULL, "d", "");
    EXPECT_EQ(d->array_pos, 1u);
    EXPECT_EQ(d->small_val_pos, 0u) << "the reused slot starts empty";
    EXPECT_STREQ(d->name, "d");
    EXPECT_EQ(f_array_init_small(NULL, "e", "")->array_pos, 3u);
    EXPECT_EQ(GLOBAL_ARRAY_POS, 4u);

    // The 0 in array_pos is no claim on slot 0, which still belongs to the array a: the unchanged
    // global count shows that this array is outside the list.
    ARRAY *v = f_array_init_small(NULL, "volatile#x.c", "");
    EXPECT_EQ(v->is_tmp, QV_YES) << "a volatile name is never listed";
    EXPECT_EQ(v->array_pos, 0u);
    EXPECT_EQ(GLOBAL_ARRAY_POS, 4u);
    EXPECT_EQ(f_array_get(v, 0), 0u) << "a temporary array read at its end gives 0";
    f_array_drop2(v, QV_NO);
}

/* An array read at random over its whole length takes its blocks, past a
 * chunk's worth, from 2 MB chunks: the values stay where they were put across
 * the chunks' bounds, the drop gives the chunks back (a block cut from a chunk
 * handed to free() is a fault the sanitizer build reports), and the slot's
 * next array starts over on the heap. */
TEST_F(StorageArray, ArrayOnHugePageChunksKeepsItsValuesAndItsSlotStartsOver)
{
    const uintptr_t huge = 2u << 20;
    const unsigned int lines = 1200000; /* 120 blocks: two chunks of 40 KB blocks, four of 80 KB ones */
    for (const KindCase &c : {KindCase{"unsigned int", "", QV_NO, INT},
                              KindCase{"cell position", "POINTER_ARRAY;", QV_NO, POINTER},
                              KindCase{"temporary", "", QV_YES, INT}}) {
        SCOPED_TRACE(c.label);
        ARRAY *parr = f_array_init(NULL, "t.h", c.option, QV_NO, c.is_tmp);
        // Asked for while the array is still empty, before the blocks that the appends add.
        f_array_prefer_huge_blocks(parr);
        for (unsigned int i = 0; i < lines; i++) fill_line(parr, c.kind, i);
        // Index of the first block that was cut from a chunk. 0 means that there is none, so
        // blocks before this index are on the heap and those from it on belong to chunks.
        const unsigned int first = parr->priv->first_chunked;
        ASSERT_GT(first, 0u) << "past a chunk's worth the blocks come from chunks";
        // Cell positions have their own block table, so the block's address must be taken from the
        // table of the array's kind.
        const void *block = c.kind == POINTER ? (void *)parr->cell_pos_list[first] : (void *)parr->big_val_list[first];
        EXPECT_EQ((uintptr_t)block % huge, 0u) << "a chunk starts at a huge page bound";
        THREAD_BLOCK *th = f_th_block_factory2(parr);
        unsigned int wrong = 0;
        for (unsigned int i = 0; i < lines; i++) wrong += !check_line(parr, c.kind, i, th);
        f_th_block_free(th);
        EXPECT_EQ(wrong, 0u);
        const unsigned int pos = parr->array_pos;
        f_array_drop2(parr, QV_NO);

        // A temporary array has no slot in the global list, so there is no reuse to check.
        if (c.is_tmp == QV_YES) continue;
        ARRAY *next = f_array_init(NULL, "t.n", c.option, QV_NO, QV_NO);
        EXPECT_EQ(next->array_pos, pos);
        // 30000 lines fill three blocks of 10000, so the reused slot adds blocks again. A
        // preference or chunk index left over from the dropped array would show in the check that
        // follows.
        for (unsigned int i = 0; i < 30000; i++) fill_line(next, c.kind, i);
        EXPECT_EQ(next->priv->first_chunked, 0u) << "an array that asks for nothing stays on the heap";
        th = f_th_block_factory2(next);
        EXPECT_TRUE(check_line(next, c.kind, 29999, th));
        f_th_block_free(th);
        f_array_drop2(next, QV_NO);
    }
}

TEST_F(StorageArray, DropWaitsForTheNextSaveWhileTheDataFileExists)
{
    ARRAY *saved = f_array_init_small(NULL, "t.saved", "");
    ARRAY *unsaved = f_array_init_small(NULL, "t.unsaved", "");
    f_array_put(saved, 5);
    std::string path = data_file(saved);
    EXPECT_EQ(path, internal_dir + "/0000_t.saved.arr");
    // An empty file is enough here: its mere presence makes the drop wait.
    FILE *f = fopen(path.c_str(), "wb");
    fclose(f);

    f_array_drop(saved);
    EXPECT_EQ(saved->is_drop, QV_NO) << "still readable until the save";
    EXPECT_EQ(f_array_get(saved, 0), 5u);
    EXPECT_EQ(DIRTY_ARRAY_POS_LIST->small_val_pos, 1u);
    // The dirty list holds slot numbers, and the saved array is in slot 0.
    EXPECT_EQ(f_array_get(DIRTY_ARRAY_POS_LIST, 0), 0u);

    f_array_drop(unsaved); /* no data file: released at once */
    EXPECT_EQ(unsaved->is_drop, QV_YES);
    EXPECT_EQ(DIRTY_ARRAY_POS_LIST->small_val_pos, 1u);

    f_array_drop2(saved, QV_NO); /* what the save does */
    EXPECT_EQ(saved->is_drop, QV_YES);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the save removes the data file";
}

TEST_F(StorageArray, DropDuringShutdownKeepsTheDataFile)
{
    ARRAY *parr = f_array_init_small(NULL, "t.kept", "");
    std::string path = data_file(parr);
    FILE *f = fopen(path.c_str(), "wb");
    fputs("data", f);
    fclose(f);
    // The flag is set around this one drop only. With it up, the array is released at once
    // although its data file exists, nothing is added to the dirty list and the file keeps its
    // content.
    SHUTDOWN_IN_PROGRESS = QV_YES;
    f_array_drop(parr);
    SHUTDOWN_IN_PROGRESS = QV_NO;
    EXPECT_EQ(parr->is_drop, QV_YES);
    EXPECT_EQ(DIRTY_ARRAY_POS_LIST->small_val_pos, 0u);
    EXPECT_EQ(file_bytes(path), "data");
}

/* ---------------------------------------------------------------- not in memory */

TEST_F(StorageArray, NotInMemoryArraySpillsToItsTmpFileAndReloadsFromItsDataFile)
{
    ARRAY *parr = f_array_init_small(NULL, "big.col", "SEQUENTIAL;");
    EXPECT_EQ(parr->all_in_memory, QV_NO);
    for (unsigned int i = 0; i < 250; i++) f_array_put(parr, i + 1000);
    ASSERT_EQ(parr->block_count, 3u);
    EXPECT_EQ(in_memory_blocks(parr), 1u);
    ASSERT_NE(parr->tmp_file_name, nullptr);
    EXPECT_EQ(std::string(parr->tmp_file_name), tmp_dir + "/000000_big.col_TMP.arr");
    std::string tmp = file_bytes(parr->tmp_file_name);
    ASSERT_EQ(tmp.size(), 2u * 100 * 4) << "blocks 0 and 1 at offsets 0 and block size x 4";
    EXPECT_EQ(word_at(tmp, 0), 1000u);
    EXPECT_EQ(word_at(tmp, 100), 1100u);
    EXPECT_EQ(f_array_get(parr, 249), 1249u) << "the last block is read in memory without a cache";

    /* the repository data file as a save writes it: every block */
    std::string data;
    THREAD_BLOCK *th = f_th_block_factory2(parr);
    // A data file holds whole blocks, so 300 words are written for 250 values and the unused half
    // of block 2 is filled with zeros. The reads need the cache because blocks 0 and 1 have
    // spilled.
    for (unsigned int i = 0; i < 300; i++) {
        unsigned int v = i < 250 ? f_array_get2(parr, i, th) : 0;
        data.append((const char *)&v, 4);
    }
    f_th_block_free(th);
    FILE *f = fopen(data_file(parr).c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);

    /* the load fills the record in place, keeping its slot */
    unsigned int slot = parr->array_pos, block_count = parr->block_count, count = parr->small_val_pos;
    unsigned int big_val_pos = parr->big_val_pos;
    ARRAY *record = &GLOBAL_ARRAY_LIST[slot];
    // QV_YES makes the drop leave the data file in place, and the load below reads from it. A drop
    // with QV_NO would remove the file.
    f_array_drop2(parr, QV_YES);
    record->array_pos = slot;
    record->is_drop = record->do_not_save = QV_NO;
    // Passing the record instead of NULL sets the array up in that place, so it keeps its slot and
    // with it the name of its data file.
    ARRAY *loaded = f_array_init2(record, "big.col", "SEQUENTIAL;", QV_NO, QV_YES, QV_NO, -1);
    ASSERT_EQ(loaded, record);
    loaded->block_count = block_count;
    loaded->small_val_pos = count;
    loaded->big_val_pos = big_val_pos;
    f_array_load_data(loaded);
    // Blocks before this index are read from the data file, and later ones go to a TMP file when
    // they spill. Block 2 was only half full and will still change, so it is the one kept in
    // memory.
    EXPECT_EQ(loaded->first_block_in_tmp, 2);
    EXPECT_EQ(in_memory_blocks(loaded), 1u);
    unsigned int **table = loaded->big_val_list;
    f_array_load_data(loaded);
    EXPECT_EQ(loaded->big_val_list, table) << "a second load changes nothing";

    // The appends fill blocks 2 and 3 and put 20 values into block 4. Blocks 2 and 3 spill, so the
    // reads below take blocks 0 and 1 from the data file, 2 and 3 from the TMP file and 4 from
    // memory.
    for (unsigned int i = 250; i < 420; i++) f_array_put(loaded, i + 1000);
    EXPECT_EQ(in_memory_blocks(loaded), 1u);
    th = f_th_block_factory2(loaded);
    for (unsigned int i = 0; i < 420; i++)
        ASSERT_EQ(f_array_get2(loaded, i, th), i + 1000) << i; /* data file, then the new TMP file */
    f_th_block_free(th);
    // The slot is still 0, so the leading number is not the slot: the second TMP file gets a
    // number of its own.
    EXPECT_EQ(std::string(loaded->tmp_file_name), tmp_dir + "/000001_big.col_TMP.arr");
}

TEST_F(StorageArray, IndexOfScansSpilledBlocksToo)
{
    ARRAY *parr = f_array_init_small(NULL, "big.col", "SEQUENTIAL;");
    for (unsigned int i = 0; i < 350; i++) f_array_put(parr, i % 300);
    EXPECT_EQ(f_array_index_of(parr, 42), 42);
    EXPECT_EQ(f_array_index_of(parr, 299), 299);
    EXPECT_EQ(f_array_index_of(parr, 300), -1);
}

/* ---------------------------------------------------------------- growth and lines */

TEST_F(StorageArray, BlocksGrowWithAppendsAndWritesAtALine)
{
    ARRAY *appended = f_array_init_small(NULL, "a", "");
    for (unsigned int i = 0; i < 100; i++) f_array_put(appended, i);
    EXPECT_EQ(appended->block_count, 2u) << "a full block has its successor ready";
    // The size counts allocated blocks, not used lines: two blocks of 100 words of 4 bytes are 800
    // bytes, although the second is still empty.
    EXPECT_EQ(f_array_size(appended), 2 * 100 * 4);

    ARRAY *written = f_array_init_small(NULL, "b", "");
    f_array_put_at_line(written, 250, 7);
    EXPECT_EQ(written->block_count, 3u);
    EXPECT_EQ(written->small_val_pos, 251u);
    EXPECT_EQ(f_array_get(written, 250), 7u);
    EXPECT_EQ(f_array_get(written, 249), 0u);
    f_array_put_at_line(written, 299, 9); /* fills the last block: no spare one */
    EXPECT_EQ(written->block_count, 3u);
    f_array_put(written, 11);
    EXPECT_EQ(written->block_count, 4u);
    EXPECT_EQ(f_array_get(written, 300), 11u);

    unsigned int iblock, ipos;
    f_array_block(250, &iblock, &ipos, written);
    EXPECT_EQ(iblock, 2u);
    EXPECT_EQ(ipos, 50u);
    EXPECT_EQ(f_array_block_size(written), 100u);
    EXPECT_EQ(f_array_block_size(f_array_init_big(NULL, "c", "")), 10000u);
}

TEST_F(StorageArray, DoubleMirrorOfAFloatArray)
{
    ARRAY *plain = f_array_init_small(NULL, "f", "FLOAT_ARRAY;");
    f_array_put_float_at_line(plain, 3, 1.5f);
    EXPECT_EQ(plain->res_float_array_len, -1);
    EXPECT_EQ(f_array_get_res_float(plain, 3), -0.099) << "no mirror";

    ARRAY *mirrored = f_array_init_small(NULL, "r", "RES_FLOAT_ARRAY;");
    EXPECT_EQ(mirrored->is_float_array, QV_YES);
    EXPECT_EQ(mirrored->res_float_array_len, 0);
    f_array_put_float_at_line(mirrored, 3, 1.5f);
    EXPECT_EQ(mirrored->res_float_array_len, 40);
    f_array_put_res_float_at_line(mirrored, 2, 0.125);
    f_array_put_res_float_at_line(mirrored, 45, 2.25);
    EXPECT_EQ(mirrored->res_float_array_len, 460);
    EXPECT_EQ(f_array_get_res_float(mirrored, 3), 1.5);
    EXPECT_EQ(f_array_get_res_float(mirrored, 2), 0.125);
    EXPECT_EQ(f_array_get_res_float(mirrored, 45), 2.25);
    EXPECT_EQ(f_array_get_res_float(mirrored, 44), 0.0);
    // The mirror has entries 0 to 459, so 460 is the first index outside it and gives the same
    // -0.099 as an array without a mirror.
    EXPECT_EQ(f_array_get_res_float(mirrored, 460), -0.099) << "beyond the mirror";
}

TEST_F(StorageArray, KindComesFromTheOptionInOrder)
{
    // The order meant is that of the checks, not of the words in the option: a string naming
    // characters first and positions second still gives a position array. FLOAT alone matches no
    // option and leaves the default, an integer array.
    struct {
        const char *option;
        unsigned int is_int, is_float, is_pointer, is_char, packed;
    } cases[] = {
        {"", QV_YES, QV_NO, QV_NO, QV_NO, QV_NO},
        {"COMPRESSION;", QV_YES, QV_NO, QV_NO, QV_NO, QV_YES},
        {"RES_FLOAT_ARRAY;", QV_NO, QV_YES, QV_NO, QV_NO, QV_NO},
        {"CHAR_ARRAY;POINTER_ARRAY;", QV_NO, QV_NO, QV_YES, QV_NO, QV_NO},
        {"CHAR_ARRAY;", QV_NO, QV_NO, QV_NO, QV_YES, QV_NO},
        {"FLOAT", QV_YES, QV_NO, QV_NO, QV_NO, QV_NO},
    };
    for (const auto &c : cases) {
        ARRAY *parr = f_array_init_tmp_small(NULL, "k", c.option);
        EXPECT_EQ(parr->is_int_array, c.is_int) << c.option;
        EXPECT_EQ(parr->is_float_array, c.is_float) << c.option;
        EXPECT_EQ(parr->is_pointer_array, c.is_pointer) << c.option;
        EXPECT_EQ(parr->is_char_array, c.is_char) << c.option;
        EXPECT_EQ(parr->bit_level_compression, c.packed) << c.option;
        f_array_drop2(parr, QV_NO);
    }
}

/* ---------------------------------------------------------------- fatal errors */

TEST_F(StorageArray, FatalErrors)
{
    // Each run is a plain function pointer, which works because the lambdas capture nothing. They
    // make all the arrays they need themselves, inside the child process.
    struct {
        const char *label, *expected;
        void (*run)();
    } cases[] = {
        {"packed floats", "ERROR 5-1", [] { f_array_init_small(NULL, "x", "FLOAT_ARRAY;COMPRESSION;"); }},
        {"packed positions", "ERROR 5-2",
         [] { f_array_init_small(NULL, "x", "POINTER_ARRAY;COMPRESSION;"); }},
        {"packed characters", "ERROR 5-3", [] { f_array_init_small(NULL, "x", "CHAR_ARRAY;COMPRESSION;"); }},
        {"packed and not in memory", "ERROR 5-4",
         [] { f_array_init_small(NULL, "x", "SEQUENTIAL;COMPRESSION;"); }},
        {"append to a dropped array", "ERROR 43-434",
         [] {
             ARRAY *parr = f_array_init_small(NULL, "x", "");
             f_array_drop2(parr, QV_NO);
             f_array_put(parr, 1);
         }},
        {"write at a line of a packed array", "ERROR 19-131",
         [] { f_array_put_at_line(f_array_init_small(NULL, "x", "COMPRESSION;"), 3, 1); }},
        {"spilled block read without a cache", "ERROR 43-131",
         [] {
             ARRAY *parr = f_array_init_small(NULL, "x", "SEQUENTIAL;");
             for (unsigned int i = 0; i < 150; i++) f_array_put(parr, i);
             f_array_get(parr, 5);
         }},
        {"missing data file", "ERROR 49-299",
         [] {
             ARRAY *parr = f_array_init2(NULL, "x", "", QV_NO, QV_YES, QV_NO, -1);
             // One block is claimed but no file was written for this array, so the load has
             // something to read and nothing to read it from.
             parr->block_count = 1;
             f_array_load_data(parr);
         }},
    };
    for (const auto &c : cases) {
        // The code runs in a child process, which must exit with 255 and print the expected text
        // on stderr. LOG_FILE is set to NULL in the child only, so the parent's log is untouched
        // and still closed by TearDown.
        EXPECT_EXIT(
            {
                LOG_FILE = NULL;
                c.run();
            },
            ::testing::ExitedWithCode(255), c.expected)
            << c.label;
    }
}

} // namespace
