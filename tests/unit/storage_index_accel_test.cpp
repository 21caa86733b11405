// The dictionaries' lookup accelerator: it answers exactly as the trie does,
// is made from a stored trie, costs nothing until the first insertion, is
// freed with the dictionary, and serves readers while the writer adds keys.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_int.h"
#include "storage_cell_env.h"

namespace
{

using Words = std::vector<unsigned int>;

class IndexAccel : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(100000); }
    void TearDown() override { qv_test_storage_release(); }
};

unsigned int lookup(INDEX *pind, Words key, unsigned int read_only)
{
    CELL cell;
    f_cell_init(&cell);
    cell.len = (unsigned int)key.size();
    cell.val = key.data();
    return f_ind_index2(&cell, pind, 0, 0, read_only);
}

// keys of 1 to 12 symbols from a small alphabet (shared prefixes, repeats,
// unique paths that later split), with wide symbols where the dictionary takes them
std::vector<Words> sample_keys(unsigned int count, unsigned int seed, bool wide)
{
    std::vector<Words> keys;
    QvTestSequence seq{seed};
    auto next = [&seq] { return seq.next(); };
    for (unsigned int i = 0; i < count; i++) {
        Words k(1 + next() % 12);
        for (unsigned int &s : k) s = next() % 6 + (wide && next() % 3 == 0 ? 70000 : 0x6100);
        keys.push_back(k);
    }
    keys.push_back(Words(1000, 0x6161)); // the longest key a dictionary takes
    return keys;
}

// A second record over the same trie, as the repository load makes one: it has
// no accelerator until f_ind_accel_build makes it from the nodes.
INDEX *same_trie(INDEX *a)
{
    INDEX *b = f_ind_init(NULL, "copy.INDEX", a->option, QV_NO, QV_NO);
    b->lval_count = a->lval_count;
    b->cref_count = a->cref_count;
    b->cref_u_path_count = a->cref_u_path_count;
    b->pcref_to_nval = a->pcref_to_nval;
    b->pcref_to_unique_path = a->pcref_to_unique_path;
    return b;
}

void drop_copy(INDEX *b)
{
    b->pcref_to_nval = b->pcref_to_unique_path = NULL; // the original owns them
    f_ind_drop(b);
}

TEST_F(IndexAccel, AnswersAsAMapAndAsTheTrieItIsMadeFrom)
{
    const struct {
        const char *option;
        bool wide;
    } cases[] = {{"", false}, {"", true}, {"U_SHORT_ONLY;", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.wide ? " wide symbols" : ""));
        INDEX *a = f_ind_init(NULL, "acc.INDEX", c.option, QV_YES, QV_NO);
        std::map<Words, unsigned int> expect;
        std::vector<Words> keys = sample_keys(20000, 3, c.wide);
        for (size_t i = 0; i < keys.size(); i += 2) { // half of them go in
            auto [it, fresh] = expect.try_emplace(keys[i], (unsigned int)(10 + expect.size()));
            ASSERT_EQ(lookup(a, keys[i], QV_NO), it->second) << i;
        }
        ASSERT_NE(a->accel, nullptr);
        // the trie alone (through a record without accelerator), then the
        // accelerator made from it, then the one fed by the insertions
        INDEX *b = same_trie(a);
        std::vector<unsigned int> by_trie;
        for (const Words &k : keys) by_trie.push_back(lookup(b, k, QV_YES));
        EXPECT_EQ(b->accel, nullptr) << "read-only lookups make no accelerator";
        f_ind_accel_build(b);
        ASSERT_NE(b->accel, nullptr);
        for (size_t i = 0; i < keys.size(); i++) {
            auto it = expect.find(keys[i]);
            unsigned int want = it == expect.end() ? a->lval_count + 1 : it->second;
            ASSERT_EQ(by_trie[i], want) << i;
            ASSERT_EQ(lookup(b, keys[i], QV_YES), want) << i;
            ASSERT_EQ(lookup(a, keys[i], QV_YES), want) << i;
        }
        drop_copy(b);
        // the rest goes in: new ivals in order, the known ones unchanged
        for (const Words &k : keys) {
            auto [it, fresh] = expect.try_emplace(k, (unsigned int)(10 + expect.size()));
            ASSERT_EQ(lookup(a, k, QV_NO), it->second);
        }
        EXPECT_EQ(a->lval_count, 10 + expect.size());
        f_ind_drop(a);
        EXPECT_EQ(a->accel, nullptr);
    }
}

TEST_F(IndexAccel, CostsNothingUntilTheFirstInsertion)
{
    INDEX *plain = f_ind_init(NULL, "acc1.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    INDEX *hashed = f_ind_init(NULL, "acc2.INDEX", "WITH_HASH;", QV_YES, QV_NO);
    for (INDEX *pind : {plain, hashed}) {
        EXPECT_GE(lookup(pind, {5, 6}, QV_YES), pind->lval_count);
        EXPECT_EQ(f_ind_accel_size(pind), 0);
        lookup(pind, {5, 6}, QV_NO);
    }
    EXPECT_GT(f_ind_accel_size(plain), 0);
    EXPECT_EQ(lookup(plain, {5, 6}, QV_YES), 10u);
    EXPECT_EQ(f_ind_accel_size(hashed), 0) << "a dictionary that never finds a value needs none";
    f_ind_accel_build(hashed);
    EXPECT_EQ(hashed->accel, nullptr);

    // a dropped slot taken again starts without one
    unsigned int pos = plain->index_pos;
    f_ind_drop(plain);
    INDEX *again = f_ind_init(NULL, "acc3.INDEX", "", QV_YES, QV_NO);
    ASSERT_EQ(again->index_pos, pos);
    EXPECT_EQ(again->accel, nullptr);
    EXPECT_GE(lookup(again, {5, 6}, QV_YES), again->lval_count);
    f_ind_drop(again);
    f_ind_drop(hashed);
}

TEST_F(IndexAccel, KnownKeysLeaveTheTrieAsItWas)
{
    INDEX *pind = f_ind_init(NULL, "acc4.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    std::vector<Words> keys = sample_keys(3000, 5, false);
    for (const Words &k : keys) lookup(pind, k, QV_NO);
    const unsigned int nodes = pind->cref_count, ivals = pind->lval_count;
    const int64_t bytes = f_ind_size(pind);
    for (const Words &k : keys) lookup(pind, k, QV_NO);
    EXPECT_EQ(pind->cref_count, nodes);
    EXPECT_EQ(pind->lval_count, ivals);
    EXPECT_EQ(f_ind_size(pind), bytes);
    f_ind_drop(pind);
}

// A table grows from the tags its slots keep, or (beyond what the tags hold)
// by hashing its keys again: either way every key is found with its ival.
// The writer's lookup of an absent key is followed by the add at the slot it
// met, or by the plain add, as a dictionary and its rebuild do.
TEST_F(IndexAccel, GrowsFromItsTagsOrFromItsKeysOnOneThreadOrSeveral)
{
    // a small part size makes every growth past 64 slots run on several threads
    const struct {
        unsigned int tag_home_bits;
        bool wide;
        unsigned int grow_part;
    } cases[] = {{24, false, 1u << 20}, {24, true, 1u << 20}, {0, false, 1u << 20},
                 {5, true, 1u << 20},   {24, false, 32},      {0, true, 32}};
    const unsigned int saved_part = ACCEL_GROW_PART_SLOTS;
    for (const auto &c : cases) {
        SCOPED_TRACE("tag home bits " + std::to_string(c.tag_home_bits) + (c.wide ? ", wide" : "") +
                     ", grow part " + std::to_string(c.grow_part));
        ACCEL_GROW_PART_SLOTS = c.grow_part;
        IND_ACCEL *a = _f_ind_accel_new(SMALL_OBJECT_ID, c.tag_home_bits);
        std::map<Words, unsigned int> expect;
        std::vector<Words> keys = sample_keys(30000, 7, c.wide);
        for (size_t i = 0; i < keys.size(); i++) {
            const Words &k = keys[i];
            auto [it, fresh] = expect.try_emplace(k, (unsigned int)(10 + expect.size()));
            IND_ACCEL_MISS miss;
            unsigned int found = _f_ind_accel_find_for_add(a, k.data(), (unsigned int)k.size(), &miss);
            if (!fresh) {
                ASSERT_EQ(found, it->second) << i;
                continue;
            }
            ASSERT_EQ(found, 0u) << i;
            if (i % 3 == 0)
                _f_ind_accel_add(a, k.data(), (unsigned int)k.size(), it->second);
            else
                _f_ind_accel_add_missing(a, k.data(), (unsigned int)k.size(), it->second, &miss);
        }
        ASSERT_GT(expect.size(), 10000u) << "the table went through several growths";
        for (const auto &[k, ival] : expect)
            ASSERT_EQ(_f_ind_accel_find(a, k.data(), (unsigned int)k.size()), ival);
        for (const Words &k : sample_keys(2000, 8, !c.wide)) {
            if (expect.count(k)) continue;
            ASSERT_EQ(_f_ind_accel_find(a, k.data(), (unsigned int)k.size()), 0u);
        }
        _f_ind_accel_free(a);
    }
    ACCEL_GROW_PART_SLOTS = saved_part;
}

// Short keys are told apart by their length as well as their symbols: keys
// of zero symbols that differ only in length, keys on either side of the
// longest kept in a slot, and wide keys whose symbols share their low 16 bits
// with 16-bit ones each keep their own ival, through growths from the tags and
// from the keys, amid many other short keys (the first ones filed with
// records, before the table keeps such keys in its slots).
TEST_F(IndexAccel, ShortKeysDifferingInLengthOrWidthKeepTheirOwnIvals)
{
    const std::vector<Words> edge = {{0},
                                     {0, 0},
                                     {0, 0, 0},
                                     {0, 0, 0, 0},
                                     {0, 0, 0, 0, 0},
                                     {0xFFFF},
                                     {0x1FFFF},
                                     {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
                                     {1, 2, 3},
                                     {1, 2, 3, 0},
                                     {1, 2, 3, 0, 0},
                                     {0x10001, 2, 3},
                                     {1, 2, 3, 4},
                                     {1, 2, 3, 4, 5},
                                     {0x10001, 2, 3, 4}};
    for (unsigned int tag_home_bits : {24u, 0u}) {
        SCOPED_TRACE("tag home bits " + std::to_string(tag_home_bits));
        IND_ACCEL *a = _f_ind_accel_new(SMALL_OBJECT_ID, tag_home_bits);
        for (size_t i = 0; i < edge.size(); i++)
            _f_ind_accel_add(a, edge[i].data(), (unsigned int)edge[i].size(), (unsigned int)(10 + i));
        for (unsigned int i = 0; i < 5000; i++) { // growths
            const Words k = {7 + i % 5, i, i / 3};
            _f_ind_accel_add(a, k.data(), 3, (unsigned int)(100 + i));
        }
        for (size_t i = 0; i < edge.size(); i++)
            EXPECT_EQ(_f_ind_accel_find(a, edge[i].data(), (unsigned int)edge[i].size()), 10 + i) << i;
        const Words absent[] = {{0, 0, 0, 0, 0, 0}, {0x1FFFF, 0xFFFF}, {1, 2}, {0x10001, 2, 3, 0}};
        for (const Words &k : absent) EXPECT_EQ(_f_ind_accel_find(a, k.data(), (unsigned int)k.size()), 0u);
        _f_ind_accel_free(a);
    }
}

// A key's hash taken at its prefetch serves its lookup and claim later: the
// same answers as without it, after growths of the table in between, and a
// hash taken while the dictionary had no accelerator is none.
// A table sized for n keys takes n keys without growing (their records alone
// add to its bytes), keeps the keys it held, and a size it already has changes
// nothing; with or without the tags, on one thread or several.
TEST_F(IndexAccel, ReservedRoomTakesItsKeysWithoutGrowing)
{
    const struct {
        unsigned int tag_home_bits, grow_part;
    } cases[] = {{24, 1u << 20}, {0, 1u << 20}, {24, 32}};
    const unsigned int saved_part = ACCEL_GROW_PART_SLOTS;
    for (const auto &c : cases) {
        SCOPED_TRACE("tag home bits " + std::to_string(c.tag_home_bits) + ", grow part " +
                     std::to_string(c.grow_part));
        ACCEL_GROW_PART_SLOTS = c.grow_part;
        std::vector<Words> keys;
        for (unsigned int i = 0; i < 20000; i++) keys.push_back({0x6100 + i % 7, i / 7, i});
        const size_t before = 300; // held before the reserve
        // the same keys in an accelerator sized for them and in one sized for twice as many
        int64_t reserved_bytes[2], added_bytes[2];
        for (unsigned int twice = 0; twice < 2; twice++) {
            IND_ACCEL *a = _f_ind_accel_new(SMALL_OBJECT_ID, c.tag_home_bits);
            for (size_t i = 0; i < before; i++)
                _f_ind_accel_add(a, keys[i].data(), 3, (unsigned int)(10 + i));
            _f_ind_accel_reserve(a, keys.size() * (1 + twice));
            const int64_t reserved = _f_ind_accel_bytes(a);
            _f_ind_accel_reserve(a, before);
            EXPECT_EQ(_f_ind_accel_bytes(a), reserved) << "it has the room already";
            for (size_t i = 0; i < before; i++)
                ASSERT_EQ(_f_ind_accel_find(a, keys[i].data(), 3), 10 + i) << i;
            for (size_t i = before; i < keys.size(); i++)
                _f_ind_accel_add(a, keys[i].data(), 3, (unsigned int)(10 + i));
            for (size_t i = 0; i < keys.size(); i++)
                ASSERT_EQ(_f_ind_accel_find(a, keys[i].data(), 3), 10 + i) << i;
            reserved_bytes[twice] = reserved;
            added_bytes[twice] = _f_ind_accel_bytes(a) - reserved;
            _f_ind_accel_free(a);
        }
        EXPECT_GT(reserved_bytes[1], reserved_bytes[0]) << "twice the keys, a bigger table at once";
        EXPECT_EQ(added_bytes[0], added_bytes[1]) << "the table sized for the keys grew";
    }
    ACCEL_GROW_PART_SLOTS = saved_part;
}

TEST_F(IndexAccel, HashFromThePrefetchServesTheLookupAndTheClaim)
{
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide symbols" : "16-bit symbols");
        INDEX *carried = f_ind_init(NULL, "acc6.INDEX", "", QV_YES, QV_NO);
        INDEX *plain = f_ind_init(NULL, "acc7.INDEX", "", QV_YES, QV_NO);
        std::vector<Words> keys = sample_keys(6000, 11, wide);
        std::vector<CELL> cells(keys.size());
        std::vector<IND_KEY_HASH> hashes(keys.size());
        for (size_t i = 0; i < keys.size(); i++) {
            f_cell_init(&cells[i]);
            cells[i].len = (unsigned int)keys[i].size();
            cells[i].val = keys[i].data();
            f_ind_prefetch(&cells[i], carried, &hashes[i]);
            ASSERT_EQ(hashes[i].header, 0u) << "no accelerator yet";
        }
        unsigned int to_file = 0, also = 0;
        ASSERT_EQ(f_ind_claim(&cells[0], carried, &to_file, &hashes[0]), 10u);
        ASSERT_EQ(f_ind_claim(&cells[0], plain, &also, NULL), 10u);
        for (size_t i = 0; i < keys.size(); i++) f_ind_prefetch(&cells[i], carried, &hashes[i]);
        EXPECT_NE(hashes[1].header, 0u);
        auto found = [&](size_t i) { // the plain lookup's answer, IVAL_NOT_FOUND when absent
            const unsigned int ival = f_ind_index_read_only(&cells[i], plain, 0, 0);
            return ival >= plain->lval_count ? IVAL_NOT_FOUND : ival;
        };
        for (size_t i = 0; i < keys.size(); i++) { // the table grows on the way
            ASSERT_EQ(f_ind_index_read_only_hashed(&cells[i], carried, &hashes[i]),
                      f_ind_index_read_only(&cells[i], plain, 0, 0))
                << i;
            ASSERT_EQ(f_ind_find_hashed(&cells[i], carried, &hashes[i]), found(i)) << i;
            f_ind_prefetch_record(carried, &hashes[i]);
            ASSERT_EQ(f_ind_claim(&cells[i], carried, &to_file, &hashes[i]),
                      f_ind_claim(&cells[i], plain, &also, NULL))
                << i;
            ASSERT_EQ(to_file, also) << i;
        }
        for (size_t i = 0; i < keys.size(); i++) {
            ASSERT_EQ(f_ind_index_read_only_hashed(&cells[i], carried, &hashes[i]),
                      f_ind_index_read_only(&cells[i], plain, 0, 0))
                << i;
            ASSERT_EQ(f_ind_find_hashed(&cells[i], carried, &hashes[i]), found(i)) << i;
        }
        EXPECT_EQ(carried->lval_count, plain->lval_count);
        f_ind_drop(carried);
        f_ind_drop(plain);
    }
}

// One writer adds texts while readers look texts up: a text whose insertion
// has ended is always found with its ival, one not yet added is absent or
// already has the ival it is about to get.
TEST_F(IndexAccel, ConcurrentReadersDuringFindOrAdd)
{
    INDEX *pind = f_ind_init(NULL, "acc5.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    const unsigned int n = 20000;
    std::vector<std::string> texts;
    for (unsigned int i = 0; i < n; i++) texts.push_back("v" + std::to_string(i * 7919u % 1000003u));
    f_ind_accel_build(pind);
    std::atomic<unsigned int> done{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (unsigned int r = 0; r < 4; r++)
        readers.emplace_back([&, r] {
            CELL cell;
            f_cell_init_o(&cell, QV_YES, QV_YES);
            uint64_t x = r + 1;
            while (done.load(std::memory_order_acquire) < n) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                unsigned int seen = done.load(std::memory_order_acquire);
                unsigned int i = (unsigned int)(x >> 33) % n;
                unsigned int ival = f_ind_str_to_ival_read_only(&cell, texts[i].c_str(), pind);
                if (i < seen ? ival != 10 + i : ival != IVAL_NOT_FOUND && ival != 10 + i) wrong = true;
            }
            f_cell_drop_o(&cell);
        });
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    for (unsigned int i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        ASSERT_EQ(f_ind_index(&cell, pind, 0, 0), 10 + i);
        done.store(i + 1, std::memory_order_release);
    }
    for (std::thread &t : readers) t.join();
    EXPECT_FALSE(wrong.load());
    f_cell_drop_o(&cell);
    f_ind_drop(pind);
}

} // namespace
