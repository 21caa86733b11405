/* Value dictionary speed: find-or-add of 10 million distinct short texts, then
 * 10 million lookups of known ones in shuffled order, then find-or-add of a
 * column of 10 million values where each distinct value comes four times on
 * average (as in a loaded column), against a std::unordered_map<std::string,
 * uint32_t> doing the same work in the same run. Last, the distinct texts'
 * find-or-add in the insert's two steps, each timed alone: the claims (the
 * step on the add's thread) and the filing in the trie (on a thread of its
 * own in the insert), one key at a time and a group at a time; then the
 * filing of half as many keys of a money column (printed numbers). The
 * claims and the filing a group at a time, added up, are the insert's own
 * find-or-add of new keys, compared with the same baseline. */
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_storage.h"

/* the insert's two steps timed alone, ns per key */
struct TwoSteps {
    const char *label;
    double claim, file_one, file_group;
    bool same; /* ivals in the order of the texts, one trie whichever way it was filed */
};

/* Distinct texts claimed, then filed one at a time in a dictionary; claimed
 * again in another and filed a group at a time, as the filing thread of the
 * insert does. */
static TwoSteps two_steps(const std::vector<std::string> &texts, const char *label)
{
    const size_t n = texts.size();
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    INDEX *psplit = f_ind_init(NULL, "bench_split.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    INDEX *pgroup = f_ind_init(NULL, "bench_group.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    std::vector<unsigned int> claimed(n);
    bool same = true;
    double t9 = now_ns();
    for (size_t i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        unsigned int to_file;
        claimed[i] = f_ind_claim(&cell, psplit, &to_file);
    }
    double t10 = now_ns();
    for (size_t i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        f_ind_file_claimed(&cell, psplit, claimed[i]);
    }
    double t11 = now_ns();
    for (size_t i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        unsigned int to_file;
        same &= f_ind_claim(&cell, pgroup, &to_file) == claimed[i];
    }
    /* the same keys filed a group at a time */
    CELL group[IND_WARM_GROUP];
    CELL *keys[IND_WARM_GROUP];
    for (unsigned int g = 0; g < IND_WARM_GROUP; g++) {
        f_cell_init_o(&group[g], QV_YES, QV_YES);
        keys[g] = &group[g];
    }
    double t12 = now_ns();
    for (size_t from = 0; from < n; from += IND_WARM_GROUP) {
        unsigned int k = (unsigned int)std::min<size_t>(IND_WARM_GROUP, n - from);
        for (unsigned int g = 0; g < k; g++)
            f_cell_array_get_o_from_str(&group[g], texts[from + g].data(),
                                        (unsigned int)texts[from + g].size());
        f_ind_file_claimed_list(keys, &claimed[from], k, pgroup);
    }
    double t13 = now_ns();
    for (CELL &c : group) f_cell_drop_o(&c);
    same &=
        pgroup->cref_count == psplit->cref_count && pgroup->cref_u_path_count == psplit->cref_u_path_count;
    for (size_t i = 0; i < n; i += 997) {
        same &= claimed[i] == IVAL_FIRST + i;
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        same &= f_ind_index2(&cell, pgroup, 10, 0, QV_YES) == claimed[i]; /* walked from the root node */
    }
    f_cell_drop_o(&cell);
    f_ind_drop(psplit);
    f_ind_drop(pgroup);
    return {label, (t10 - t9) / n, (t11 - t10) / n, (t13 - t12) / n, same};
}

int main(int argc, char **argv)
{
    const size_t n = argc > 1 ? strtoul(argv[1], NULL, 10) : 10000000;
    storage_setup();
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; i++) {
        char buf[16];
        snprintf(buf, sizeof buf, "%08x", mix((uint32_t)i));
        texts[i] = buf;
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = (uint32_t)i;
    for (size_t i = n - 1; i > 0; i--) /* fixed shuffle */
        std::swap(order[i], order[mix((uint32_t)i * 2654435761U) % (i + 1)]);

    INDEX *pind = f_ind_init(NULL, "bench.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    double t0 = now_ns();
    for (size_t i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        f_ind_index(&cell, pind, 0, 0);
    }
    double t1 = now_ns();
    std::unordered_map<std::string, uint32_t> map;
    uint32_t next = 10;
    for (size_t i = 0; i < n; i++) map.try_emplace(texts[i], next++);
    double t2 = now_ns();

    uint64_t sum_ind = 0, sum_map = 0;
    double t3 = now_ns();
    for (size_t i = 0; i < n; i++)
        sum_ind += f_ind_str_to_ival_read_only(&cell, texts[order[i]].c_str(), pind);
    double t4 = now_ns();
    for (size_t i = 0; i < n; i++) sum_map += map.find(texts[order[i]])->second;
    double t5 = now_ns();

    /* a column: value i of the column is text mix(i) % (n / 4) */
    std::vector<uint32_t> column(n);
    for (size_t i = 0; i < n; i++) column[i] = mix((uint32_t)i ^ 0x5bd1e995U) % (uint32_t)(n / 4 + 1);
    INDEX *pcol = f_ind_init(NULL, "bench_column.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    uint64_t col_ind = 0, col_map = 0;
    double t6 = now_ns();
    for (size_t i = 0; i < n; i++) {
        const std::string &t = texts[column[i]];
        f_cell_array_get_o_from_str(&cell, t.data(), (unsigned int)t.size());
        col_ind += f_ind_index(&cell, pcol, 0, 0);
    }
    double t7 = now_ns();
    std::unordered_map<std::string, uint32_t> col;
    uint32_t col_next = 10;
    for (size_t i = 0; i < n; i++) {
        auto [it, fresh] = col.try_emplace(texts[column[i]], col_next);
        col_next += fresh;
        col_map += it->second;
    }
    double t8 = now_ns();

    /* the lookups again as the insert asks them: each key made once, its
     * accelerator slot read 2 * AHEAD keys before its lookup, its record AHEAD
     * keys before */
    const size_t AHEAD = 8, RING = 2 * AHEAD + 1;
    CELL ring[RING];
    IND_KEY_HASH hashes[RING];
    for (CELL &c : ring) f_cell_init_o(&c, QV_YES, QV_YES);
    auto make = [&](size_t i) {
        const std::string &t = texts[order[i]];
        f_cell_array_get_o_from_str(&ring[i % RING], t.data(), (unsigned int)t.size());
        f_ind_prefetch(&ring[i % RING], pind, &hashes[i % RING]);
    };
    uint64_t sum_ahead = 0;
    double t14 = now_ns();
    for (size_t i = 0; i < std::min(2 * AHEAD, n); i++) make(i);
    for (size_t i = 0; i < std::min(AHEAD, n); i++) f_ind_prefetch_record(pind, &hashes[i % RING]);
    for (size_t i = 0; i < n; i++) {
        if (i + 2 * AHEAD < n) make(i + 2 * AHEAD);
        if (i + AHEAD < n) f_ind_prefetch_record(pind, &hashes[(i + AHEAD) % RING]);
        sum_ahead += f_ind_index_read_only_hashed(&ring[i % RING], pind, &hashes[i % RING]);
    }
    double t15 = now_ns();
    for (CELL &c : ring) f_cell_drop_o(&c);

    double add_ind = (t1 - t0) / n, add_map = (t2 - t1) / n;
    double get_ind = (t4 - t3) / n, get_map = (t5 - t4) / n;
    double mix_ind = (t7 - t6) / n, mix_map = (t8 - t7) / n;
    const TwoSteps hex = two_steps(texts, "texts");
    /* the same with the keys of a money column: printed numbers of 7 digits, in random order */
    std::vector<std::string> numbers;
    for (size_t i = 0; i < n; i++)
        if (order[i] < n / 2) numbers.push_back(std::to_string(1000000 + 2 * (uint64_t)order[i]) + ".000");
    const TwoSteps money = two_steps(numbers, "numbers");
    const bool same = hex.same && money.same;
    const bool sums_equal = sum_ind == sum_map && sum_ahead == sum_map && col_ind == col_map;
    printf("texts: %zu, ivals: %u, checksums %s\n", n, pind->lval_count - 10,
           sums_equal ? "equal" : "DIFFER");
    printf("find-or-add: dictionary %.1f ns/op, unordered_map %.1f ns/op, ratio %.2f\n", add_ind, add_map,
           add_ind / add_map);
    printf("lookup:      dictionary %.1f ns/op, unordered_map %.1f ns/op, ratio %.2f\n", get_ind, get_map,
           get_ind / get_map);
    printf(
        "lookup with slots and records read ahead (as the insert asks): dictionary %.1f ns/op, ratio %.2f\n",
        (t15 - t14) / n, (t15 - t14) / n / get_map);
    printf(
        "find-or-add, column of %u distinct: dictionary %.1f ns/op, unordered_map %.1f ns/op, ratio %.2f\n",
        pcol->lval_count - 10, mix_ind, mix_map, mix_ind / mix_map);
    printf("find-or-add in two steps: claim %.1f ns/op (ratio %.2f), then trie filing %.1f ns/op, ivals %s\n",
           hex.claim, hex.claim / add_map, hex.file_one, hex.same ? "equal" : "DIFFER");
    /* the insert's path to a new key: its claim, then its share of the filing of a group */
    printf("find-or-add as the insert runs it, claim then filing a group at a time: %.1f ns/op, ratio %.2f\n",
           hex.claim + hex.file_group, (hex.claim + hex.file_group) / add_map);
    for (const TwoSteps *t : {&hex, &money})
        printf("trie filing of %s a group of %u keys at a time: %.1f ns/op, %.2fx the filing one at a time%s\n",
               t->label, IND_WARM_GROUP, t->file_group, t->file_group / t->file_one, t->same ? "" : ", DIFFER");
    f_cell_drop_o(&cell);
    return sums_equal && same ? 0 : 1;
}
