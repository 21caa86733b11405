// Value dictionaries: ivals in insertion order, the node layout of the trie,
// unique paths, read-only lookups (also from many threads at once), the maps
// of big nodes that grouped filing walks through.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

#include "storage/storage_int.h"
#include "storage_cell_env.h"

namespace
{

using Words = std::vector<unsigned int>;

class IndexTest : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(100000); }
    void TearDown() override { qv_test_storage_release(); }
};

unsigned int put(INDEX *pind, Words key)
{
    CELL cell;
    f_cell_init(&cell);
    cell.len = (unsigned int)key.size();
    cell.val = key.data();
    return f_ind_index(&cell, pind, 0, 0);
}

unsigned int find(INDEX *pind, Words key)
{
    CELL cell;
    f_cell_init(&cell);
    cell.len = (unsigned int)key.size();
    cell.val = key.data();
    return f_ind_index_read_only(&cell, pind, 0, 0);
}

Words node(INDEX *pind, unsigned int c)
{
    CELL cell;
    f_cell_array_get(f_cell_init(&cell), pind->pcref_to_nval, c);
    return Words(cell.val, cell.val + cell.len);
}

Words unique_path(INDEX *pind, unsigned int line)
{
    CELL cell;
    f_cell_array_get(f_cell_init(&cell), pind->pcref_to_unique_path, line);
    return Words(cell.val_us, cell.val_us + cell.len);
}

// the same trie: node counts, every node and every unique path
void expect_same_trie(INDEX *got, INDEX *want)
{
    ASSERT_EQ(got->cref_count, want->cref_count);
    ASSERT_EQ(got->cref_u_path_count, want->cref_u_path_count);
    for (unsigned int c = 10; c < want->cref_count; c++) ASSERT_EQ(node(got, c), node(want, c)) << c;
    for (unsigned int l = 10; want->pcref_to_unique_path && l < want->cref_u_path_count; l++)
        ASSERT_EQ(unique_path(got, l), unique_path(want, l)) << l;
}

TEST_F(IndexTest, IvalsInInsertionOrderWithSortedOrderTable)
{
    INDEX *pind = f_ind_init(NULL, "ct1.INDEX", "", QV_YES, QV_NO);
    EXPECT_EQ(put(pind, {7}), 10u);
    EXPECT_EQ(node(pind, 10), Words({7, 0, 10, 0}));
    EXPECT_EQ(put(pind, {3}), 11u);
    EXPECT_EQ(node(pind, 10), Words({7, 1, 10, 0, 3, 0, 11, 0}));
    EXPECT_EQ(put(pind, {5}), 12u);
    EXPECT_EQ(node(pind, 10), Words({7, 1, 10, 0, 3, 2, 11, 0, 5, 0, 12, 0}));
    EXPECT_EQ(put(pind, {3}), 11u);
    EXPECT_EQ(pind->lval_count, 13u);
    f_ind_drop(pind);
}

TEST_F(IndexTest, KeyBecomesChainOfNodesAndPrefixGetsItsOwnIval)
{
    INDEX *pind = f_ind_init(NULL, "ct2.INDEX", "", QV_YES, QV_NO);
    EXPECT_EQ(put(pind, {1, 2, 3}), 10u);
    EXPECT_EQ(node(pind, 10), Words({1, 0, 1, 11}));
    EXPECT_EQ(node(pind, 11), Words({2, 0, 1, 12}));
    EXPECT_EQ(node(pind, 12), Words({3, 0, 10, 0}));
    EXPECT_GE(find(pind, {1, 2}), pind->lval_count);
    EXPECT_EQ(put(pind, {1, 2}), 11u);
    EXPECT_EQ(node(pind, 11), Words({2, 0, 11, 12}));
    EXPECT_EQ(find(pind, {1, 2, 3}), 10u);
    EXPECT_EQ(pind->cref_count, 13u);
    f_ind_drop(pind);
}

TEST_F(IndexTest, UniquePathIsExpandedWhenASecondKeyNeedsIt)
{
    const unsigned int x = 0x6162, y = 0x6364, z = 0x6566;
    INDEX *pind = f_ind_init(NULL, "ct3.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    EXPECT_EQ(put(pind, {x, y}), 10u);
    EXPECT_EQ(node(pind, 10), Words({x, 0, 1, 11}));
    EXPECT_EQ(node(pind, 11), Words({10, 10, 0, 2, 10}));
    EXPECT_EQ(unique_path(pind, 10), Words({y}));
    EXPECT_EQ(pind->u_path_size, 1);

    EXPECT_EQ(put(pind, {x, z}), 11u);
    EXPECT_EQ(node(pind, 10), Words({x, 0, 1, 12}));
    EXPECT_EQ(node(pind, 11), Words());
    EXPECT_EQ(unique_path(pind, 10), Words());
    EXPECT_EQ(node(pind, 12), Words({y, 0, 10, 0, z, 1, 11, 0}));
    EXPECT_EQ(pind->u_path_size, 0);
    EXPECT_EQ(find(pind, {x, y}), 10u);
    EXPECT_EQ(find(pind, {x, z}), 11u);
    f_ind_drop(pind);
}

TEST_F(IndexTest, LongerKeyThroughUniquePathSplitsIt)
{
    INDEX *pind = f_ind_init(NULL, "ct4.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    EXPECT_EQ(put(pind, {1, 2, 3, 4}), 10u);
    EXPECT_EQ(unique_path(pind, 10), Words({2, 3, 4}));
    EXPECT_GE(find(pind, {1, 2, 3}), pind->lval_count);
    EXPECT_GE(find(pind, {1, 2, 3, 4, 5}), pind->lval_count);
    EXPECT_EQ(put(pind, {1, 2, 3}), 11u);
    EXPECT_EQ(put(pind, {1, 2, 3, 4, 5}), 12u);
    EXPECT_EQ(find(pind, {1, 2, 3, 4}), 10u);
    EXPECT_EQ(find(pind, {1}), pind->lval_count + 1);
    EXPECT_EQ(put(pind, {1}), 13u);
    f_ind_drop(pind);
}

TEST_F(IndexTest, KeysOverAThousandSymbolsAreNull)
{
    INDEX *pind = f_ind_init(NULL, "ct5.INDEX", "", QV_YES, QV_NO);
    Words longest(1000, 42), too_long(1001, 42);
    longest.back() = 43;
    EXPECT_EQ(put(pind, too_long), IVAL_NULL);
    EXPECT_EQ(pind->cref_count, 10u);
    EXPECT_EQ(pind->lval_count, 10u);
    EXPECT_EQ(put(pind, longest), 10u);
    EXPECT_EQ(find(pind, longest), 10u);
    EXPECT_EQ(find(pind, too_long), IVAL_NULL);
    EXPECT_EQ(put(pind, {}), IVAL_NULL);
    f_ind_drop(pind);
}

TEST_F(IndexTest, ReadOnlyTextLookups)
{
    INDEX *plain = f_ind_init(NULL, "ct6.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    INDEX *hashed = f_ind_init(NULL, "ct7.INDEX", "WITH_HASH;", QV_YES, QV_NO);
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    for (INDEX *pind : {plain, hashed}) {
        f_cell_array_get_o_from_str(&cell, "paris", 5);
        f_ind_index(&cell, pind, 0, 0);
    }
    EXPECT_EQ(f_ind_index(&cell, hashed, 0, 0), 11u); // every insertion is a new value
    const struct {
        INDEX *pind;
        const char *text;
        unsigned int want;
    } cases[] = {
        {plain, "paris", 10},
        {plain, "pari", IVAL_NOT_FOUND},
        {plain, "parisx", IVAL_NOT_FOUND},
        {plain, "null", IVAL_NULL},
        {plain, "", IVAL_NULL},
        {plain, NULL, IVAL_NULL},
        {hashed, "paris", IVAL_NOT_FOUND},
        {hashed, "null", IVAL_NULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(f_ind_str_to_ival_read_only(&cell, c.text, c.pind), c.want) << (c.text ? c.text : "NULL");
    f_cell_drop_o(&cell);
    f_ind_drop(plain);
    f_ind_drop(hashed);
}

// Every regular node's sorted-order table lists its entries by strictly
// increasing symbol; unique-suffix nodes carry their marker. Returns the
// largest entry count of a node.
size_t check_nodes(INDEX *pind)
{
    size_t largest = 0;
    for (unsigned int c = 10; c < pind->cref_count; c++) {
        Words v = node(pind, c);
        if (v.empty()) continue;
        if (pind->is_u_short_only == QV_YES && v.size() == 5 && v[3] == 2) continue;
        EXPECT_EQ(v.size() % 4, 0u) << "node " << c;
        unsigned int k = (unsigned int)v.size() / 4;
        largest = std::max<size_t>(largest, k);
        std::vector<bool> seen(k, false);
        for (unsigned int p = 0; p < k; p++) {
            unsigned int e = v[4 * p + 1];
            if (e >= k || seen[e]) {
                ADD_FAILURE() << "sorted-order table of node " << c << " is no permutation";
                return largest;
            }
            seen[e] = true;
            if (p > 0) {
                EXPECT_LT(v[4 * v[4 * (p - 1) + 1]], v[4 * e]) << "node " << c;
            }
        }
    }
    return largest;
}

// texts of 0 to 13 characters from an alphabet: a few letters make deep
// shared prefixes and repeats, many letters make nodes of hundreds of entries
std::vector<std::string> sample_texts(unsigned int count, unsigned int seed, const std::string &alphabet)
{
    std::vector<std::string> texts;
    uint64_t x = seed;
    for (unsigned int i = 0; i < count; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        unsigned int len = (unsigned int)(x >> 59) % 14;
        std::string t;
        for (unsigned int j = 0; j < len; j++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            t += alphabet[(x >> 40) % alphabet.size()];
        }
        texts.push_back(t);
    }
    return texts;
}

TEST_F(IndexTest, ManyTextsAgreeWithAMap)
{
    const std::string few = "abcd\xe9", many = "0123456789abcdefghijklmnopqrstuvwxyz-_.\xe9";
    const struct {
        const char *option;
        const std::string &alphabet;
    } cases[] = {
        {"", few},
        {"U_SHORT_ONLY;", few},
        {"", many},
        {"U_SHORT_ONLY;", many},
    };
    for (const auto &[option, alphabet] : cases) {
        SCOPED_TRACE(std::string(option) + " alphabet " + std::to_string(alphabet.size()));
        INDEX *pind = f_ind_init(NULL, "ct8.INDEX", option, QV_YES, QV_NO);
        std::map<std::string, unsigned int> expect;
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        for (const std::string &t : sample_texts(30000, 7, alphabet)) {
            f_cell_array_get_o_from_str(&cell, t.data(), (unsigned int)t.size());
            unsigned int ival = f_ind_index(&cell, pind, 0, 0);
            unsigned int want = t.empty() ? IVAL_NULL : (unsigned int)(10 + expect.size());
            auto it = expect.find(t);
            if (it != expect.end())
                want = it->second;
            else if (!t.empty())
                expect[t] = want;
            ASSERT_EQ(ival, want) << t;
        }
        EXPECT_EQ(pind->lval_count, 10 + expect.size());
        for (const auto &[t, ival] : expect)
            ASSERT_EQ(f_ind_str_to_ival_read_only(&cell, t.c_str(), pind), ival) << t;
        size_t largest = check_nodes(pind);
        if (alphabet.size() > 10) {
            EXPECT_GT(largest, 256u); // nodes this large are searched by sort order
        }
        EXPECT_GT(f_ind_size(pind), 0);
        f_cell_drop_o(&cell);
        f_ind_drop(pind);
    }
}

// the claimed keys filed one at a time, or a group at a time as the insert
// files them, the walks of a group warmed together
void file_claims(INDEX *pind, const std::vector<std::string> &texts,
                 const std::vector<std::pair<size_t, unsigned int>> &to_file, bool in_groups)
{
    std::vector<CELL> cells(in_groups ? IND_WARM_GROUP : 1);
    for (CELL &c : cells) f_cell_init_o(&c, QV_YES, QV_YES);
    std::vector<CELL *> keys;
    for (CELL &c : cells) keys.push_back(&c);
    for (size_t from = 0; from < to_file.size(); from += cells.size()) {
        unsigned int n = (unsigned int)std::min(cells.size(), to_file.size() - from);
        std::vector<unsigned int> ivals;
        for (unsigned int g = 0; g < n; g++) {
            const std::string &t = texts[to_file[from + g].first];
            f_cell_array_get_o_from_str(&cells[g], t.data(), (unsigned int)t.size());
            ivals.push_back(to_file[from + g].second);
        }
        if (in_groups)
            f_ind_file_claimed_list(keys.data(), ivals.data(), n, pind);
        else
            f_ind_file_claimed(&cells[0], pind, ivals[0]);
    }
    for (CELL &c : cells) f_cell_drop_o(&c);
}

// Claims first, filing in the trie later: the ivals, the hash's answers meanwhile
// and, once every claim is filed, the trie node by node are those of f_ind_index.
TEST_F(IndexTest, ClaimsFiledLaterLeaveTheTrieOfOneFindOrAdd)
{
    std::vector<std::string> texts = sample_texts(20000, 5, "0123456789ab");
    for (size_t i = 40; i < texts.size(); i += 7) texts[i] = texts[i - 40];             // claimed before
    for (size_t i = 3; i < texts.size(); i += 101) texts[i] = texts[i - 1] + "5";       // the trie's next key
    for (size_t i = 9; i < texts.size(); i += 53) texts[i] = texts[i - 2].substr(0, 3); // a shorter one
    for (const char *option : {"", "U_SHORT_ONLY;"})
        for (bool in_groups : {false, true}) {
            SCOPED_TRACE(std::string(option) + (in_groups ? " filed in groups" : " filed one at a time"));
            INDEX *plain = f_ind_init(NULL, "ct16.INDEX", option, QV_YES, QV_NO);
            INDEX *split = f_ind_init(NULL, "ct17.INDEX", option, QV_YES, QV_NO);
            CELL cell;
            f_cell_init_o(&cell, QV_YES, QV_YES);
            std::vector<std::pair<size_t, unsigned int>> to_file;
            for (size_t i = 0; i < texts.size(); i++) {
                f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
                unsigned int want = f_ind_index(&cell, plain, 0, 0), filed = QV_NO;
                ASSERT_EQ(f_ind_claim(&cell, split, &filed), want) << texts[i];
                if (filed == QV_YES) to_file.push_back({i, want});
                ASSERT_EQ(f_ind_str_to_ival_read_only(&cell, texts[i].c_str(), split), want);
            }
            EXPECT_EQ(split->lval_count, plain->lval_count);
            EXPECT_EQ(to_file.size(), plain->lval_count - 10);
            file_claims(split, texts, to_file, in_groups);
            ASSERT_EQ(split->cref_count, plain->cref_count);
            ASSERT_EQ(split->lval_count, plain->lval_count);
            for (unsigned int c = 10; c < plain->cref_count; c++)
                ASSERT_EQ(node(split, c), node(plain, c)) << c;
            for (unsigned int l = 10; plain->pcref_to_unique_path && l < plain->cref_u_path_count; l++)
                ASSERT_EQ(unique_path(split, l), unique_path(plain, l)) << l;
            f_cell_drop_o(&cell);
            f_ind_drop(plain);
            f_ind_drop(split);
        }
}

TEST_F(IndexTest, ParallelReadOnlyLookupsMatchOneThread)
{
    INDEX *pind = f_ind_init(NULL, "ct9.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    std::vector<std::string> texts = sample_texts(40000, 11, "abcdefghij");
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    for (size_t i = 0; i < texts.size(); i += 2) { // half the texts are known
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        f_ind_index(&cell, pind, 0, 0);
    }
    texts.push_back("null");
    std::vector<char *> strs;
    for (std::string &t : texts) strs.push_back(t.data());
    std::vector<unsigned int> single(texts.size());
    for (size_t i = 0; i < texts.size(); i++) single[i] = f_ind_str_to_ival_read_only(&cell, strs[i], pind);
    f_cell_drop_o(&cell);

    const int64_t n = (int64_t)texts.size(), ranges = 37;
    std::vector<unsigned int> parallel(texts.size(), 0);
    std::vector<void *> args;
    fn_callback_arg queue = {NULL, 0, 0};
    for (int64_t r = 0; r < ranges; r++) {
        auto *a = (f_ind_strs_to_ivals_read_only_arg *)f_mem_malloc(
            SMALL_OBJECT_ID, sizeof(f_ind_strs_to_ivals_read_only_arg));
        *a = {n * r / ranges, n * (r + 1) / ranges, strs.data(), parallel.data(), pind, &queue};
        args.push_back(a);
    }
    queue.args = args.data();
    queue.args_len = (unsigned int)args.size();
    std::vector<pthread_t> threads(8);
    for (pthread_t &t : threads)
        ASSERT_EQ(pthread_create(&t, NULL, f_ind_strs_to_ivals_read_only, f_callback(&queue)), 0);
    for (pthread_t &t : threads) pthread_join(t, NULL);
    EXPECT_EQ(queue.args_pos, queue.args_len);
    EXPECT_EQ(parallel, single);
    EXPECT_EQ(single.back(), IVAL_NULL);
    size_t absent = std::count(single.begin(), single.end(), IVAL_NOT_FOUND);
    EXPECT_GT(absent, 1000u);
    EXPECT_LT(absent, texts.size() - 1000);
    f_ind_drop(pind);
}

TEST_F(IndexTest, SymbolAbove16BitsInUShortDictionaryIsFatal)
{
    INDEX *pind = f_ind_init(NULL, "ct10.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    EXPECT_EXIT(put(pind, {5, 70000}), ::testing::ExitedWithCode(255), "ERROR 22-131");
    f_ind_drop(pind);
}

TEST_F(IndexTest, DroppedSlotIsReused)
{
    INDEX *a = f_ind_init(NULL, "ct11.INDEX", "", QV_YES, QV_NO);
    INDEX *b = f_ind_init(NULL, "ct12.INDEX", "", QV_YES, QV_YES);
    EXPECT_EQ(b->pcref_to_nval->is_tmp, QV_YES);
    unsigned int pos_a = a->index_pos;
    put(a, {1});
    f_ind_drop(a);
    EXPECT_EQ(a->is_drop, QV_YES);
    INDEX *c = f_ind_init(NULL, "ct13.INDEX", "", QV_YES, QV_NO);
    EXPECT_EQ(c->index_pos, pos_a);
    EXPECT_EQ(c->lval_count, 10u);
    EXPECT_GE(find(c, {1}), c->lval_count);
    f_ind_drop(b);
    f_ind_drop(c);
}

// a cell over the symbols of a key, read only
CELL key_cell(const Words &key)
{
    CELL cell;
    f_cell_init(&cell);
    cell.len = (unsigned int)key.size();
    cell.val = const_cast<unsigned int *>(key.data());
    return cell;
}

// ---- the symbol maps of big nodes, which the warmed walks of grouped filing use

int64_t net(unsigned int object_id)
{
    return MEM_ALLOCATED[object_id] - MEM_FREED[object_id];
}

// keys of 1 to 4 symbols: the first among `firsts` (700: a root past the
// scan's size), the next ones among 40, so that nodes cross the map's size as
// they grow; now and then a key that is the prefix of an earlier one or
// extends it
std::vector<Words> wide_keys(unsigned int count, unsigned int seed, unsigned int firsts = 700)
{
    std::vector<Words> keys;
    QvTestSequence seq{seed};
    auto next = [&seq] { return seq.next(); };
    for (unsigned int i = 0; i < count; i++) {
        if (i > 10 && next() % 8 == 0) {
            Words k = keys[next() % i];
            if (k.size() > 1 && next() % 2)
                k.pop_back();
            else
                k.push_back(1000 + next() % 40);
            keys.push_back(k);
            continue;
        }
        Words k(1 + next() % 4);
        k[0] = 100 + next() % firsts;
        for (size_t j = 1; j < k.size(); j++) k[j] = 1000 + next() % 40;
        keys.push_back(k);
    }
    return keys;
}

// The same keys through find-or-add (node scans), and claimed then filed one
// at a time or a group at a time (through the maps): the same ivals and node
// words, sorted nodes, and every key found again by the read-only walk. With
// 1500 first symbols the root grows past the size up to which a map counts
// the symbols below a new one, and its sort positions are then searched.
TEST_F(IndexTest, GroupedFilingThroughNodeMapsLeavesTheTrieOfScans)
{
    for (auto [firsts, option] : {std::pair{700u, ""}, {700u, "U_SHORT_ONLY;"}, {1500u, "U_SHORT_ONLY;"}}) {
        SCOPED_TRACE(std::string(option) + " firsts " + std::to_string(firsts));
        std::vector<Words> keys = wide_keys(20000, 3, firsts);
        INDEX *plain = f_ind_init(NULL, "map1.INDEX", option, QV_YES, QV_NO);
        INDEX *single = f_ind_init(NULL, "map2.INDEX", option, QV_YES, QV_NO);
        INDEX *grouped = f_ind_init(NULL, "map3.INDEX", option, QV_YES, QV_NO);
        std::vector<std::pair<size_t, unsigned int>> to_file;
        std::map<Words, unsigned int> expect;
        for (size_t i = 0; i < keys.size(); i++) {
            CELL cell = key_cell(keys[i]);
            unsigned int ival = f_ind_index(&cell, plain, 0, 0);
            auto it = expect.emplace(keys[i], (unsigned int)(10 + expect.size())).first;
            ASSERT_EQ(ival, it->second);
            unsigned int fresh = QV_NO;
            ASSERT_EQ(f_ind_claim(&cell, single, &fresh), ival);
            if (fresh == QV_YES) to_file.push_back({i, ival});
            ASSERT_EQ(f_ind_claim(&cell, grouped, &fresh), ival);
        }
        for (const auto &[i, ival] : to_file) {
            CELL cell = key_cell(keys[i]);
            f_ind_file_claimed(&cell, single, ival);
        }
        for (size_t from = 0; from < to_file.size(); from += IND_WARM_GROUP) {
            unsigned int n = (unsigned int)std::min<size_t>(IND_WARM_GROUP, to_file.size() - from);
            CELL cells[IND_WARM_GROUP];
            CELL *group[IND_WARM_GROUP];
            unsigned int ivals[IND_WARM_GROUP];
            for (unsigned int g = 0; g < n; g++) {
                cells[g] = key_cell(keys[to_file[from + g].first]);
                group[g] = &cells[g];
                ivals[g] = to_file[from + g].second;
            }
            f_ind_file_claimed_list(group, ivals, n, grouped);
        }
        EXPECT_EQ(plain->maps, nullptr) << "find-or-add scans the nodes";
        ASSERT_NE(grouped->maps, nullptr);
        check_nodes(plain);
        for (INDEX *pind : {single, grouped}) ASSERT_NO_FATAL_FAILURE(expect_same_trie(pind, plain));
        for (auto [key, ival] : expect) {
            CELL cell = key_cell(key);
            ASSERT_EQ(f_ind_index2(&cell, plain, 10, 0, QV_YES), ival); /* the walk from the root node */
            ASSERT_EQ(f_ind_index2(&cell, grouped, 10, 0, QV_YES), ival);
        }
        f_ind_drop(plain);
        f_ind_drop(single);
        f_ind_drop(grouped);
    }
}

// the node that entry `symbol` of node c leads to, 0 when none
unsigned int child_of(INDEX *pind, unsigned int c, unsigned int symbol)
{
    Words v = node(pind, c);
    for (size_t e = 0; e + 3 < v.size(); e += 4)
        if (v[e] == symbol) return v[e + 3];
    return 0;
}

// Grouped filing starts a key's walk at the node its first two symbols lead
// to, once a walk met it as a regular node. Each step files one group, after
// the claims of all keys: a key in a unique-suffix node, the expansion of that
// node by the next group, then keys below the expanded node, the two-symbol
// prefix itself, a key through a unique node two symbols down. The trie is
// the one of find-or-add node by node, and the node kept for two symbols is
// the one the walk from the root reaches.
TEST_F(IndexTest, GroupedFilingStartsTwoSymbolsDownWhereTheRootLeads)
{
    const std::vector<std::vector<Words>> steps = {
        {{5, 6, 7, 8}, {9, 1, 1}},
        {{5, 6, 9, 1}},                  /* expands the unique path below 5 */
        {{5, 6, 7, 2}, {9, 1, 2, 2}},    /* meets the node below 5, 6 as a regular one */
        {{5, 6, 3, 3}, {5, 6, 7, 8, 4}}, /* start there */
        {{5, 6}, {5, 6, 9, 1, 7}, {5, 4, 4}, {9, 1, 1, 1}},
        {{5, 6, 9, 1, 7, 7}, {5, 4, 4, 4}, {5, 6, 3}, {5, 6, 7, 8, 4, 1}},
    };
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
        INDEX *plain = f_ind_init(NULL, "pre1.INDEX", option, QV_YES, QV_NO);
        INDEX *grouped = f_ind_init(NULL, "pre2.INDEX", option, QV_YES, QV_NO);
        std::vector<Words> all;
        for (const std::vector<Words> &step : steps) {
            std::vector<CELL> cells;
            std::vector<unsigned int> ivals;
            for (const Words &k : step) {
                all.push_back(k);
                cells.push_back(key_cell(all.back()));
                unsigned int fresh = QV_NO;
                ivals.push_back(f_ind_claim(&cells.back(), grouped, &fresh));
                ASSERT_EQ(fresh, QV_YES);
                ASSERT_EQ(f_ind_index(&cells.back(), plain, 0, 0), ivals.back());
            }
            std::vector<CELL *> group;
            for (CELL &c : cells) group.push_back(&c);
            f_ind_file_claimed_list(group.data(), ivals.data(), (unsigned int)group.size(), grouped);
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_trie(grouped, plain));
        for (size_t i = 0; i < all.size(); i++) {
            CELL cell = key_cell(all[i]);
            ASSERT_EQ(f_ind_index2(&cell, grouped, 10, 0, QV_YES), 10 + i); /* the walk from the root node */
        }
        const unsigned int below = child_of(grouped, child_of(grouped, 10, 5), 6);
        ASSERT_NE(below, 0u);
        EXPECT_EQ(node(grouped, below).size() % 4, 0u) << "a regular node";
        EXPECT_EQ(_f_ind_prefix_node(grouped->maps, 5, 6), below);
        /* below 5, 4 the last walk met a unique-suffix node, which only a chain of nodes has */
        const unsigned int chain = child_of(grouped, child_of(grouped, 10, 5), 4);
        EXPECT_EQ(_f_ind_prefix_node(grouped->maps, 5, 4), grouped->is_u_short_only == QV_YES ? 0u : chain);
        f_ind_drop(plain);
        f_ind_drop(grouped);
    }
}

// The maps are the dictionary's memory: counted to its object id as they are
// made and grow, given back when the dictionary is dropped.
TEST_F(IndexTest, NodeMapMemoryGoesToTheDictionaryAndComesBack)
{
    const unsigned int debug_mem = DEBUG_MEM;
    DEBUG_MEM = QV_YES; /* memory is counted by object id only then */
    std::vector<Words> keys = wide_keys(5000, 9);
    const int64_t before = net(f_mem_get_object_id("map4.INDEX"));
    INDEX *pind = f_ind_init(NULL, "map4.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    const unsigned int id = pind->object_id;
    std::vector<unsigned int> ivals;
    auto file_all = [&] { /* the keys a group at a time, as the insert files them */
        for (size_t from = 0; from < keys.size(); from += IND_WARM_GROUP) {
            unsigned int n = (unsigned int)std::min<size_t>(IND_WARM_GROUP, keys.size() - from);
            CELL cells[IND_WARM_GROUP];
            CELL *group[IND_WARM_GROUP];
            for (unsigned int g = 0; g < n; g++) {
                cells[g] = key_cell(keys[from + g]);
                group[g] = &cells[g];
            }
            f_ind_file_claimed_list(group, &ivals[from], n, pind);
        }
    };
    for (Words &k : keys) {
        CELL cell = key_cell(k);
        unsigned int fresh;
        ivals.push_back(f_ind_claim(&cell, pind, &fresh));
    }
    file_all();
    ASSERT_NE(pind->maps, nullptr);
    _f_ind_maps_free(pind->maps);
    pind->maps = NULL;
    const int64_t without = net(id);
    file_all(); /* known keys: the walks make the maps again, and nothing else */
    ASSERT_NE(pind->maps, nullptr);
    EXPECT_GT(_f_ind_maps_bytes(pind->maps), 0);
    EXPECT_EQ(net(id) - without, _f_ind_maps_bytes(pind->maps));
    f_ind_drop(pind);
    EXPECT_EQ(net(id), before);
    DEBUG_MEM = debug_mem;
}

// While its keys keep being new the writer walks the trie first and tells the
// accelerator of each key it adds; a known key met then is answered by the
// trie, and ends the run. Through runs of new keys, known keys, prefixes and
// extensions of known ones: the ivals of a map, every key answered by the
// accelerator and by the trie alone, and the trie of claims filed one at a time.
TEST_F(IndexTest, RunsOfNewKeysWalkTheTrieFirst)
{
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
        std::vector<Words> keys;
        for (const Words &k : wide_keys(3000, 17)) keys.push_back(k);
        for (unsigned int i = 0; i < 600; i++) { // runs too short to switch
            keys.push_back(keys[i * 7 % 3000]);
            Words shorter = keys[i * 13 % 3000], longer = keys[i * 11 % 3000];
            if (shorter.size() > 1) shorter.pop_back();
            longer.push_back(2000 + i % 5);
            keys.push_back(shorter);
            keys.push_back(longer);
        }
        for (const Words &k : wide_keys(2000, 19)) keys.push_back(k);
        INDEX *pind = f_ind_init(NULL, "fresh1.INDEX", option, QV_YES, QV_NO);
        INDEX *claims = f_ind_init(NULL, "fresh2.INDEX", option, QV_YES, QV_NO);
        std::map<Words, unsigned int> expect;
        unsigned int longest_run = 0;
        for (size_t i = 0; i < keys.size(); i++) {
            CELL cell = key_cell(keys[i]);
            auto it = expect.emplace(keys[i], (unsigned int)(10 + expect.size())).first;
            ASSERT_EQ(f_ind_index(&cell, pind, 0, 0), it->second) << i;
            longest_run = std::max(longest_run, _f_ind_accel_fresh_run(pind->accel));
            unsigned int to_file = QV_NO;
            ASSERT_EQ(f_ind_claim(&cell, claims, &to_file), it->second) << i;
            if (to_file == QV_YES) f_ind_file_claimed(&cell, claims, it->second);
        }
        EXPECT_GT(longest_run, 4 * IND_FRESH_RUN) << "the writer walked the trie first";
        ASSERT_EQ(pind->lval_count, 10 + expect.size());
        ASSERT_NO_FATAL_FAILURE(expect_same_trie(pind, claims));
        for (const auto &[key, ival] : expect) {
            CELL cell = key_cell(key);
            ASSERT_EQ(f_ind_index_read_only(&cell, pind, 0, 0), ival); /* the accelerator */
            ASSERT_EQ(f_ind_index2(&cell, pind, 10, 0, QV_YES), ival); /* the trie */
        }
        f_ind_drop(pind);
        f_ind_drop(claims);
    }
}

// A key claimed and not yet filed is in the accelerator only: a writer in a
// run of new keys asks the accelerator again until it is filed, and so gives
// the key its claimed ival rather than a second one. Claims counted one by
// one, or ahead by a loop that expects more keys than it files (one known
// already, one never claimed): once filed, the count is back to none and the
// writer walks the trie first again.
TEST_F(IndexTest, ClaimNotYetFiledKeepsTheWriterOnTheAccelerator)
{
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "counted ahead" : "counted by the claim");
        INDEX *pind =
            f_ind_init(NULL, ahead ? "fresh4.INDEX" : "fresh3.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
        auto add_new = [&](unsigned int from, unsigned int count) {
            for (unsigned int i = from; i < from + count; i++) {
                Words k = {100 + i % 50, 1000 + i};
                CELL cell = key_cell(k);
                const unsigned int next = pind->lval_count;
                ASSERT_EQ(f_ind_index(&cell, pind, 0, 0), next);
            }
        };
        add_new(0, 3 * IND_FRESH_RUN);
        if (ahead) f_ind_count_claims(pind, 3);
        Words claimed = {7, 8, 9};
        CELL cell = key_cell(claimed);
        unsigned int to_file = QV_NO;
        const unsigned int ival = f_ind_claim(&cell, pind, &to_file, NULL, ahead ? QV_YES : QV_NO);
        ASSERT_EQ(to_file, QV_YES);
        if (ahead) {
            Words known = {100, 1000};
            CELL again = key_cell(known);
            EXPECT_EQ(f_ind_claim(&again, pind, &to_file, NULL, QV_YES), 10u);
            EXPECT_EQ(to_file, QV_NO);
            f_ind_count_claims(pind, -2);
        }
        EXPECT_EQ(_f_ind_accel_unfiled(pind->accel), 1);
        add_new(100, 3 * IND_FRESH_RUN);
        ASSERT_GE(_f_ind_accel_fresh_run(pind->accel), IND_FRESH_RUN);
        const unsigned int count = pind->lval_count;
        EXPECT_EQ(f_ind_index(&cell, pind, 0, 0), ival);
        EXPECT_EQ(pind->lval_count, count);
        f_ind_file_claimed(&cell, pind, ival);
        EXPECT_EQ(_f_ind_accel_unfiled(pind->accel), 0);
        add_new(200, 3 * IND_FRESH_RUN);
        EXPECT_EQ(f_ind_index(&cell, pind, 0, 0), ival);
        EXPECT_EQ(f_ind_index2(&cell, pind, 10, 0, QV_YES), ival);
        EXPECT_EQ(pind->lval_count, count + 3 * IND_FRESH_RUN);
        f_ind_drop(pind);
    }
}

// Below a root of many symbols the one-key find-or-add starts a walk at the
// node the key's first two symbols lead to, once a walk met it as a regular
// node. Through a key in a unique-suffix node, its expansion, keys below the
// expanded node, the two-symbol prefix itself, a known key met in a unique
// node two symbols down (which is not kept) and its expansion later: the
// ivals and the trie node by node are those of claims filed one at a time
// (walks from the root), the node kept for two symbols is the one the walk
// from the root reaches, and no node map is made. A dictionary of few first
// symbols keeps nothing; the memory kept comes back at the drop.
TEST_F(IndexTest, FindOrAddStartsTwoSymbolsDownBelowABigRoot)
{
    std::vector<Words> keys;
    for (unsigned int i = 0; i < IND_MAP_MIN + 4; i++) keys.push_back({100 + i, 1}); /* the root grows big */
    const std::vector<Words> more = {
        {5, 6, 7, 8}, {5, 6, 9, 1}, /* expands the unique path below 5 */
        {5, 6, 3, 3}, {5, 6},       /* from the node below 5, 6; then the prefix alone */
        {5, 8, 1, 2}, {5, 8, 1, 2}, /* a unique-suffix node two symbols down, met again */
        {5, 4, 4},    {5, 4, 4, 4}, {5, 4, 4, 5}, {5, 6, 7, 8, 4}, {5, 8, 1, 2, 3}, {5, 8, 1},
    };
    keys.insert(keys.end(), more.begin(), more.end());
    for (unsigned int i = 0; i < 40; i++) /* known first two symbols, on the path past the accelerator too */
        keys.push_back({100 + i % 30, 2 + i % 3, i});
    const unsigned int debug_mem = DEBUG_MEM;
    DEBUG_MEM = QV_YES; /* memory is counted by object id only then */
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
        const int64_t before = net(f_mem_get_object_id("pre3.INDEX"));
        INDEX *pind = f_ind_init(NULL, "pre3.INDEX", option, QV_YES, QV_NO);
        INDEX *claims = f_ind_init(NULL, "pre4.INDEX", option, QV_YES, QV_NO);
        std::map<Words, unsigned int> expect;
        for (const Words &k : keys) {
            CELL cell = key_cell(k);
            auto it = expect.emplace(k, (unsigned int)(10 + expect.size())).first;
            ASSERT_EQ(f_ind_index(&cell, pind, 0, 0), it->second);
            unsigned int to_file = QV_NO;
            ASSERT_EQ(f_ind_claim(&cell, claims, &to_file), it->second);
            if (to_file == QV_YES) f_ind_file_claimed(&cell, claims, it->second);
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_trie(pind, claims));
        for (const auto &[key, ival] : expect) {
            CELL cell = key_cell(key);
            ASSERT_EQ(f_ind_index2(&cell, pind, 10, 0, QV_YES), ival); /* the walk from the root node */
        }
        EXPECT_EQ(pind->maps, nullptr) << "find-or-add scans the nodes";
        ASSERT_NE(pind->prefix_nodes, nullptr);
        for (unsigned int second : {6u, 4u, 8u}) {
            const unsigned int below = child_of(pind, child_of(pind, 10, 5), second);
            ASSERT_NE(below, 0u);
            EXPECT_EQ(node(pind, below).size() % 4, 0u) << "a regular node";
            EXPECT_EQ(_f_ind_prefix_node(pind->prefix_nodes, 5, second), below) << second;
        }
        f_ind_drop(pind);
        f_ind_drop(claims);
        EXPECT_EQ(net(f_mem_get_object_id("pre3.INDEX")), before);

        INDEX *narrow = f_ind_init(NULL, "pre5.INDEX", option, QV_YES, QV_NO);
        for (unsigned int i = 0; i < 200; i++) put(narrow, {1 + i % 3, i % 7, i});
        EXPECT_EQ(narrow->prefix_nodes, nullptr) << "a root of 3 symbols";
        f_ind_drop(narrow);
    }
    DEBUG_MEM = debug_mem;
}

// The one-key find-or-add asks for the node two symbols down from where its
// last walk left it, while claims filed in the same dictionary keep moving
// that node (its room doubles as it grows past 4, 8, ... words). Keys below one
// two-symbol prefix, added in turn by find-or-add and by claims filed at once:
// ivals in insertion order, every key found again from the root, and the trie
// node by node that of claims alone.
TEST_F(IndexTest, FindOrAddBelowANodeOtherFilingsMoved)
{
    std::vector<Words> keys;
    for (unsigned int i = 0; i < IND_MAP_MIN + 4; i++) keys.push_back({100 + i, 1}); /* the root grows big */
    for (unsigned int i = 0; i < 300; i++) keys.push_back({5, 6, 7 + i, i % 5});
    for (unsigned int i = 0; i < 60; i++) /* below known entries */
        keys.push_back({5, 6, 7 + 5 * i, i % 5 + 1});
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
        INDEX *mixed = f_ind_init(NULL, "moved1.INDEX", option, QV_YES, QV_NO);
        INDEX *claims = f_ind_init(NULL, "moved2.INDEX", option, QV_YES, QV_NO);
        for (unsigned int i = 0; i < keys.size(); i++) {
            CELL cell = key_cell(keys[i]);
            unsigned int to_file = QV_NO;
            ASSERT_EQ(f_ind_claim(&cell, claims, &to_file), 10 + i);
            f_ind_file_claimed(&cell, claims, 10 + i);
            if (i % 3 != 1) {
                ASSERT_EQ(f_ind_index(&cell, mixed, 0, 0), 10 + i) << i;
                continue;
            }
            ASSERT_EQ(f_ind_claim(&cell, mixed, &to_file), 10 + i) << i;
            f_ind_file_claimed(&cell, mixed, 10 + i);
        }
        ASSERT_NE(_f_ind_prefix_node(mixed->prefix_nodes, 5, 6), 0u) << "the walks started two symbols down";
        ASSERT_NO_FATAL_FAILURE(expect_same_trie(mixed, claims));
        for (unsigned int i = 0; i < keys.size(); i++) {
            CELL cell = key_cell(keys[i]);
            ASSERT_EQ(f_ind_index2(&cell, mixed, 10, 0, QV_YES), 10 + i) << i;
            ASSERT_EQ(f_ind_index(&cell, mixed, 0, 0), 10 + i) << i;
        }
        f_ind_drop(mixed);
        f_ind_drop(claims);
    }
}

// Tens of thousands of two-symbol prefixes: the table of the nodes they lead
// to grows past a huge page, whose memory the dictionary's count holds and
// gives back; every key keeps its ival.
TEST_F(IndexTest, ManyTwoSymbolPrefixesTableComesBack)
{
    const unsigned int debug_mem = DEBUG_MEM;
    DEBUG_MEM = QV_YES; /* memory is counted by object id only then */
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
        const unsigned int id = f_mem_get_object_id("pre6.INDEX");
        const int64_t before = net(id);
        INDEX *pind = f_ind_init(NULL, "pre6.INDEX", option, QV_YES, QV_NO);
        std::vector<Words> keys;
        for (unsigned int third = 1; third <= 3; third++)
            for (unsigned int i = 0; i < 240 * 240; i++) keys.push_back({1 + i / 240, 1 + i % 240, third});
        for (unsigned int i = 0; i < keys.size(); i++) ASSERT_EQ(put(pind, keys[i]), 10 + i) << i;
        ASSERT_NE(pind->prefix_nodes, nullptr);
        const int64_t bytes = _f_ind_maps_bytes(pind->prefix_nodes);
        ASSERT_GE(bytes, 2 << 20) << "past a huge page";
        const int64_t with = net(id);
        _f_ind_maps_free(pind->prefix_nodes);
        pind->prefix_nodes = NULL;
        EXPECT_EQ(with - net(id), bytes);
        for (unsigned int i = 0; i < keys.size(); i += 7) { /* the walks from the root node */
            CELL cell = key_cell(keys[i]);
            ASSERT_EQ(f_ind_index2(&cell, pind, 10, 0, QV_YES), 10 + i) << i;
        }
        for (unsigned int second = 1; second <= 240; second++) /* new keys: the table made again */
            ASSERT_EQ(put(pind, {7, second, 4}), 10 + keys.size() + second - 1);
        ASSERT_NE(pind->prefix_nodes, nullptr);
        f_ind_drop(pind);
        EXPECT_EQ(net(id), before);
    }
    DEBUG_MEM = debug_mem;
}

// Nodes scanned in entry order, of sizes on both sides of the scan's steps of
// 4 and 16 entries, with symbols on both sides of 2^31: every symbol found,
// and each new one filed at its unsigned sort position.
TEST_F(IndexTest, ScannedNodesOrderSymbolsUnsigned)
{
    for (unsigned int k : {3u, 15u, 16u, 17u, 33u, 64u, 200u, 256u}) {
        SCOPED_TRACE("entries " + std::to_string(k));
        INDEX *pind = f_ind_init(NULL, "scan1.INDEX", "", QV_YES, QV_NO);
        std::vector<unsigned int> symbols;
        for (unsigned int i = 0; i < k; i++) // scrambled, half of them at or above 2^31
            symbols.push_back((i * 37u % k) * 0x01000193u + (i % 2 ? 0x80000000u : 5u));
        for (unsigned int i = 0; i < k; i++) {
            ASSERT_EQ(put(pind, {symbols[i]}), 10 + i);
            ASSERT_EQ(put(pind, {symbols[i / 2]}), 10 + i / 2) << "found again";
        }
        check_nodes(pind);
        for (unsigned int i = 0; i < k; i++) ASSERT_EQ(find(pind, {symbols[i]}), 10 + i);
        f_ind_drop(pind);
    }
}

} // namespace
