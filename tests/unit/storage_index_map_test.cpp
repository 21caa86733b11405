// The symbol maps of a dictionary's big trie nodes: the writer's walks that
// find symbols through them leave the trie of plain node scans (no symbol
// twice in a node, every key at its ival), filed one key at a time or a
// warmed group at a time; their memory goes to the dictionary's object id
// and comes back when the dictionary is dropped or made again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/storage_int.h"
#include "storage_cell_env.h"

namespace
{

using Words = std::vector<unsigned int>;

class IndexMap : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(100000); }
    void TearDown() override { qv_test_storage_release(); }
};

CELL key_cell(const Words &key)
{
    CELL cell;
    f_cell_init(&cell);
    cell.len = (unsigned int)key.size();
    cell.val = const_cast<unsigned int *>(key.data()); /* read only */
    return cell;
}

Words node(INDEX *pind, unsigned int c)
{
    CELL cell;
    f_cell_array_get(f_cell_init(&cell), pind->pcref_to_nval, c);
    return Words(cell.val, cell.val + cell.len);
}

// no regular node holds a symbol twice, and its sort table orders its entries
void expect_nodes_sorted(INDEX *pind)
{
    for (unsigned int c = 10; c < pind->cref_count; c++) {
        Words v = node(pind, c);
        if (v.empty() || (pind->is_u_short_only == QV_YES && v.size() == 5 && v[3] == 2)) continue;
        unsigned int k = (unsigned int)v.size() / 4;
        for (unsigned int p = 1; p < k; p++)
            ASSERT_LT(v[4 * v[4 * (p - 1) + 1]], v[4 * v[4 * p + 1]]) << "node " << c;
    }
}

int64_t net(unsigned int object_id)
{
    return MEM_ALLOCATED[object_id] - MEM_FREED[object_id];
}

// keys of 1 to 4 symbols: the first among 700 (a root past the scan's size),
// the next ones among 40, so that nodes cross the map's size as they grow;
// now and then a key that is the prefix of an earlier one or extends it
std::vector<Words> wide_keys(unsigned int count, unsigned int seed)
{
    std::vector<Words> keys;
    uint64_t x = seed;
    auto next = [&x] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (unsigned int)(x >> 33);
    };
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
        k[0] = 100 + next() % 700;
        for (size_t j = 1; j < k.size(); j++) k[j] = 1000 + next() % 40;
        keys.push_back(k);
    }
    return keys;
}

// The same keys through find-or-add (node scans), and claimed then filed one
// at a time or a group at a time (through the maps): the same ivals and node
// words, sorted nodes, and every key found again by the read-only walk.
TEST_F(IndexMap, WalksThroughMapsLeaveTheTrieOfScans)
{
    std::vector<Words> keys = wide_keys(20000, 3);
    for (const char *option : {"", "U_SHORT_ONLY;"}) {
        SCOPED_TRACE(option);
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
        expect_nodes_sorted(plain);
        for (INDEX *pind : {single, grouped}) {
            ASSERT_EQ(pind->cref_count, plain->cref_count);
            ASSERT_EQ(pind->cref_u_path_count, plain->cref_u_path_count);
            for (unsigned int c = 10; c < plain->cref_count; c++) ASSERT_EQ(node(pind, c), node(plain, c)) << c;
        }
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

// The maps are the dictionary's memory: counted to its object id as they are
// made and grow, given back when the dictionary is dropped.
TEST_F(IndexMap, MemoryGoesToTheDictionaryAndComesBack)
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

} // namespace
