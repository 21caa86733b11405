/* Trie filing speed on the keys of a fact table's revenue column: printed
 * numbers of seven digits, claimed then filed a group at a time in their
 * chunks as the insert files them, against a std::unordered_map<std::string,
 * uint32_t> taking the same texts in the same run. */
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_storage.h"

int main(int argc, char **argv)
{
    const size_t n = argc > 1 ? strtoul(argv[1], NULL, 10) : 6000000;
    storage_setup();
    /* a revenue column: a quantity of 1 to 50 times a part's price, less a
     * discount of 0 to 10 % */
    std::vector<std::string> texts(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t m = mix((uint32_t)i);
        uint64_t price = (m % 50 + 1) * (90000 + (m >> 6) % 110000ull);
        texts[i] = std::to_string(price * (100 - mix(m) % 11) / 100);
    }
    INDEX *pind = f_ind_init(NULL, "bench_file.INDEX", "U_SHORT_ONLY;", QV_YES, QV_NO);
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    std::vector<unsigned int> to_file, ivals;
    for (size_t i = 0; i < n; i++) {
        f_cell_array_get_o_from_str(&cell, texts[i].data(), (unsigned int)texts[i].size());
        unsigned int fresh;
        unsigned int ival = f_ind_claim(&cell, pind, &fresh);
        if (fresh == QV_YES) {
            to_file.push_back((unsigned int)i);
            ivals.push_back(ival);
        }
    }
    CELL group[IND_WARM_GROUP];
    CELL *keys[IND_WARM_GROUP];
    for (unsigned int g = 0; g < IND_WARM_GROUP; g++) {
        f_cell_init_o(&group[g], QV_YES, QV_YES);
        keys[g] = &group[g];
    }
    const size_t m = to_file.size();
    double t0 = now_ns();
    for (size_t from = 0; from < m; from += IND_WARM_GROUP) {
        unsigned int k = (unsigned int)std::min<size_t>(IND_WARM_GROUP, m - from);
        for (unsigned int g = 0; g < k; g++) {
            const std::string &t = texts[to_file[from + g]];
            f_cell_array_get_o_from_str(&group[g], t.data(), (unsigned int)t.size());
        }
        f_ind_file_claimed_list(keys, &ivals[from], k, pind);
    }
    double t1 = now_ns();
    std::unordered_map<std::string, uint32_t> map;
    for (size_t i = 0; i < m; i++) map.try_emplace(texts[to_file[i]], ivals[i]);
    double t2 = now_ns();
    bool same = true;
    for (size_t i = 0; i < m; i += 101) {
        const std::string &t = texts[to_file[i]];
        f_cell_array_get_o_from_str(&cell, t.data(), (unsigned int)t.size());
        same &= f_ind_index2(&cell, pind, 10, 0, QV_YES) == ivals[i]; /* walked from the root node */
    }
    printf("distinct keys %zu of %zu, trie nodes %u, walks %s\n", m, n, pind->cref_count - 10,
           same ? "agree" : "DIFFER");
    printf("trie filing %.1f ns/key, unordered_map insert %.1f ns/key, ratio %.2f\n", (t1 - t0) / m,
           (t2 - t1) / m, (t1 - t0) / (t2 - t1));
    for (CELL &c : group) f_cell_drop_o(&c);
    f_cell_drop_o(&cell);
    return same ? 0 : 1;
}
