/* The state of one merge, shared by the files of the merge. */
#ifndef QV_POST_SELECT_INT_H
#define QV_POST_SELECT_INT_H

#include <vector>

#include "engine/post_select.h"

typedef struct merge_state {
    SELECT *psel = NULL;
    MAX_PERF_FN_PARAM **p_list = NULL;
    unsigned int thread_count = 0;
    unsigned int exp_len = 0, group_by_len = 0;
    int64_t S = 0; /* capacity sum: merged groups are numbered below it */
    int64_t K = 0; /* key bound: booster keys are below it */
    char H = 'n';  /* 'y' when a record has line flags */
    /* booster key -> merged group, -1 none: K + 1 entries from the group
     * tables' spares, given back with only the entries of merged_keys reset */
    int *key_to_merged = NULL;
    std::vector<int> merged_keys;
    COMBINED_IDX *cidx = NULL; /* index mode with ACTIVATE_NEW_DEV */
    /* index mode otherwise: open addressing over the merged groups' value
     * codes, each slot a merged group + 1 (0 empty) and its key's hash; a
     * power of two long */
    std::vector<uint64_t> key_slots;
    int64_t only_group = -1; /* index mode without group-by column: the one group */
    /* merged group m and record r -> the record's first line of m, -1 none, at
     * m * thread_count + r; grown with the merged groups */
    std::vector<int> first_line;
    /* per record and line: its record's next line of the same group, -1 none (a
     * key met in several runs of one thread, in a sequence context); made for a
     * record only when one of its groups gets a second line, since a booster
     * record never has two lines of one key */
    std::vector<std::vector<int>> next_line;
    /* the merged groups' ivals, group_by_len + 1 per group, in blocks that
     * never move; out.merge_ival_gby_to_ival_gbys points into them */
    std::vector<unsigned int *> ival_blocks;
    size_t ival_block_used = 0, ival_block_len = 0;
    POST_SELECT_MERGE out = {};
} MERGE_STATE;

/* record r's first line of merged group m, -1 for none */
static inline int f_merge_first_line(const MERGE_STATE *ms, unsigned int r, int64_t m)
{
    return ms->first_line[(size_t)m * ms->thread_count + r];
}

/* the record's line after t in the same merged group, -1 for none */
static inline int f_merge_next_line(const MERGE_STATE *ms, unsigned int r, int t)
{
    const std::vector<int> &next = ms->next_line[r];
    return next.empty() ? -1 : next[(size_t)t];
}

/* merges every record's aggregates into ms->out, per merged group and operator column */
void f_merge_aggregates(MERGE_STATE *ms);
/* frees the merged aggregates that the result lines did not take */
void f_merge_aggregates_free(MERGE_STATE *ms);

#endif
