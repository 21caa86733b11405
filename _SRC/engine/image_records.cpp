/* The image records of the views: the fixed pool of MAX_PERF records, the
 * per-view lists, the factory that hands records out, the lookups by key, the
 * release of one image or of a whole view, and the diagnostic dump. */
#include <sys/mman.h>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "entry/entry.h"

// Keeps image records in one process-wide pool and finds them through per-view lists that hold
// pointers into it. f_param_factory looks a key up first and takes and lists a slot only when
// nothing matches; a record is free exactly when its view_name is NULL, which is how a release
// hands its slot back. The pool is never resized, so a returned pointer stays valid after the lock
// is dropped. This mutex guards the pool, its high-water mark and the lists. f_init_memory_params
// must run before the factory, which does not test for a missing pool.
pthread_mutex_t f_param_factory_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Made once per process (again after a bounce emptied the store). The records
 * beyond the high-water mark are never read, so their flags are set when a
 * slot is first taken and the pool costs memory only as it is used. */
void f_init_memory_params(void)
{
    qv_mutex_guard guard(f_param_factory_mutex);
    if (IN_MEMORY_PARAMS != NULL) return;
    IN_MEMORY_PARAMS = (MAX_PERF *)f_mem_malloc(MAX_PERF_ID, sizeof(MAX_PERF) * MP_RECORDS);
    IN_MEMORY_PARAMS_LEN = 0;
    // Both tables are indexed by view_pos. The zeroed entries matter, because a NULL list means
    // that the view has no records yet.
    VIEM_POS_2_IN_MEMORY_PARAMS = (MAX_PERF ***)calloc(GLOBAL_OBJECT_LIST_LEN, sizeof(MAX_PERF **));
    VIEM_POS_2_IN_MEMORY_PARAMS_POS = (int *)calloc(GLOBAL_OBJECT_LIST_LEN, sizeof(int));
    if (!VIEM_POS_2_IN_MEMORY_PARAMS || !VIEM_POS_2_IN_MEMORY_PARAMS_POS)
        f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
}

/* the numbers first: a plan looks up tens of images in a list of hundreds,
 * all of one view, whose names would be compared for nothing */
static bool _f_key_matches(const MAX_PERF *p, const VIEW *pview, unsigned int tab_pos_in_view, int col_pos,
                           unsigned int data_type, unsigned int pareto_type)
{
    // The name test is still needed within one view's list: releasing a record does not unlist it,
    // so an entry may point to a slot that is free (NULL name) or taken over by another view.
    // Dropped records never match, so the factory makes a new record beside them.
    return p->data_type == data_type && p->col_pos == col_pos && p->tab_pos_in_view == tab_pos_in_view &&
           (pareto_type == MP_PT_ANY || p->pareto_type == pareto_type) && p->is_drop != QV_YES &&
           p->view_name && strcmp(p->view_name, pview->view_name) == 0;
}

static MAX_PERF *_f_walk_list(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                              unsigned int pareto_type)
{
    qv_mutex_guard guard(f_param_factory_mutex);
    if (!VIEM_POS_2_IN_MEMORY_PARAMS) return NULL;
    MAX_PERF **list = VIEM_POS_2_IN_MEMORY_PARAMS[pview->view_pos];
    if (!list) return NULL;
    // Entries are filled from the front, so the first NULL ends the list. A completely full list
    // has no NULL, hence the index bound as well.
    for (int i = 0; i < MP_VIEW_RECORDS && list[i]; i++)
        if (_f_key_matches(list[i], pview, tab_pos_in_view, col_pos, data_type, pareto_type)) return list[i];
    return NULL;
}

/* the other side of the first join condition that names (first table, col_pos) */
static MAX_PERF *_f_retry_through_join(VIEW *pview, int col_pos, unsigned int data_type,
                                       unsigned int pareto_type)
{
    CELL_ARRAY *desc = pview->pwhere_pos_to_join_desc;
    // iline_max is the last index, inclusive, so an empty array has to be caught here or the loop
    // would still read entry 0.
    if (!desc || desc->cell_count == 0) return NULL;
    unsigned int first = f_array_get(pview->ptab_pos_in_view_to_tab_pos, 0);
    for (unsigned int i = 0; i <= desc->iline_max; i++) {
        CELL cell;
        f_cell_init(&cell);
        f_cell_array_get(&cell, desc, i);
        if (cell.len < 4) continue;
        unsigned int tab, col;
        // A condition is four numbers: table, column, table, column. With first = 3 and col_pos =
        // 2, the cell {3, 2, 7, 5} leads to table 7, column 5, and so does {7, 5, 3, 2} through
        // the second branch.
        if (cell.val[0] == first && (int)cell.val[1] == col_pos) {
            tab = cell.val[2];
            col = cell.val[3];
        } else if (cell.val[2] == first && (int)cell.val[3] == col_pos) {
            tab = cell.val[0];
            col = cell.val[1];
        } else
            continue;
        // The condition holds a catalog table position, while records are keyed by the position
        // within the view. If the other table is not in the view, or has no matching record, the
        // search goes on with the next condition.
        int pos = f_get_tab_pos_in_view(pview, &GLOBAL_TABLE_LIST[tab]);
        if (pos < 0) continue;
        MAX_PERF *p =
            _f_get_max_perf(pview, (unsigned int)pos, (int)col, data_type, pareto_type, QV_NO, NULL);
        if (p) return p;
    }
    return NULL;
}

// Looks the key up directly, then optionally once through a join. The inner lookup is called with
// QV_NO, so the recursion stops after one level. It runs after _f_walk_list has let go of the
// mutex, which the second walk locks again.
MAX_PERF *_f_get_max_perf(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                          unsigned int pareto_type, unsigned int retry, QV_TAG *qv_hint)
{
    bool verbose = qv_hint && qv_hint->verbose == QV_YES;
    if (verbose)
        fn_log("QV_f_get_max_perf: pview %s, tab_pos_in_view %u, col_pos %d, data_type %u, pareto_type %u, "
               "retry %u",
               pview ? pview->view_name : "?", tab_pos_in_view, col_pos, data_type, pareto_type, retry);
    if (!pview) return NULL;
    MAX_PERF *p = _f_walk_list(pview, tab_pos_in_view, col_pos, data_type, pareto_type);
    if (!p && retry == QV_YES && tab_pos_in_view == 0 && col_pos >= 0)
        p = _f_retry_through_join(pview, col_pos, data_type, pareto_type);
    if (!p && verbose) fn_log("QV_f_get_max_perf --> return NULL");
    return p;
}

MAX_PERF *f_get_max_perf(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                         unsigned int pareto_type, QV_TAG *qv_hint)
{
    return _f_get_max_perf(pview, tab_pos_in_view, col_pos, data_type, pareto_type, QV_NO, qv_hint);
}

MAX_PERF *f_get_max_perf_retry(VIEW *pview, unsigned int tab_pos_in_view, int col_pos, unsigned int data_type,
                               unsigned int pareto_type, QV_TAG *qv_hint)
{
    return _f_get_max_perf(pview, tab_pos_in_view, col_pos, data_type, pareto_type, QV_YES, qv_hint);
}

/* a free slot below the high-water mark, else a new one; the pool and the
 * view's list are full only for a broken build, which ends the process */
static MAX_PERF *_f_take_slot(void)
{
    // The slot is not reserved until the factory sets view_name, so the caller must hold the mutex
    // from here to that assignment.
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++)
        if (IN_MEMORY_PARAMS[i].view_name == NULL) return &IN_MEMORY_PARAMS[i];
    if (IN_MEMORY_PARAMS_LEN >= MP_RECORDS - 1) {
        f_log("IN_MEMORY_PARAMS_LEN >= 1E6", -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    MAX_PERF *p = &IN_MEMORY_PARAMS[IN_MEMORY_PARAMS_LEN];
    memset(p, 0, sizeof *p);
    // The id equals the index in the pool and stays with the slot when it is reused.
    p->id = IN_MEMORY_PARAMS_LEN++;
    p->need_compute = p->need_save = p->is_drop = QV_NO;
    return p;
}

static void _f_list_record(unsigned int view_pos, MAX_PERF *p)
{
    // A reference, so that the new list is stored in the table itself.
    MAX_PERF **&list = VIEM_POS_2_IN_MEMORY_PARAMS[view_pos];
    if (!list) {
        list = (MAX_PERF **)calloc(MP_VIEW_RECORDS, sizeof(MAX_PERF *));
        if (!list) f_error(QV_LOG_GLOBAL, QV_ERR_OUT_OF_MEMORY);
        VIEM_POS_2_IN_MEMORY_PARAMS_POS[view_pos] = 0;
    }
    int pos = VIEM_POS_2_IN_MEMORY_PARAMS_POS[view_pos]++;
    if (pos >= MP_VIEW_RECORDS) {
        fn_log("pos >= VIEM_POS_2_IN_MEMORY_PARAMS_LEN (view position %u full)", view_pos);
        f_error(QV_LOG_GLOBAL, QV_ERR_INTERNAL);
    }
    list[pos] = p;
}

MAX_PERF *f_param_factory(const char *view_name, unsigned int tab_pos_in_view, int col_pos,
                          unsigned int data_type, unsigned int pareto_type)
{
    VIEW *pview = f_get_view_by_name(view_name);
    QV_ASSERT(pview != NULL);
    // This lookup locks f_param_factory_mutex itself and must stay above the guard below, since
    // the mutex is not recursive.
    MAX_PERF *p = f_get_max_perf(pview, tab_pos_in_view, col_pos, data_type, pareto_type, NULL);
    if (p) {
        // A record found again keeps its bytes and comp; only the file name is dropped and the
        // image marked to be computed and saved anew.
        free(p->filename);
        p->filename = NULL;
        p->need_save = p->need_compute = QV_YES;
        p->_minus_to_arr_val = 0;
        return p;
    }
    qv_mutex_guard guard(f_param_factory_mutex);
    p = _f_take_slot();
    _f_list_record(pview->view_pos, p);
    // A reused slot is not zeroed, and the release clears only the pointers it frees, so borrowed
    // ones such as _parr and _pareto would still hold old addresses. Fields not set here keep the
    // previous record's values.
    p->comp = NULL;
    p->_parr = NULL;
    p->_irel_to_has_rarely_used = NULL;
    p->_pareto = NULL;
    p->filename = NULL;
    p->bytes = NULL;
    p->_u_ints = NULL;
    p->_max_perf_filter_view_irel_to_yn = NULL;
    p->view_name = strdup(view_name);
    p->tab_pos_in_view = tab_pos_in_view;
    p->col_pos = col_pos;
    p->data_type = data_type;
    p->pareto_type = pareto_type;
    p->obsolete_qty_col_pos = -1;
    p->need_save = p->need_compute = QV_YES;
    p->is_drop = QV_NO;
    p->_minus_to_arr_val = 0;
    return p;
}

void f_max_perf_free(MAX_PERF *p)
{
    if (p->bytes == NULL) return;
    // _size_bck and is_map tell how the block was obtained, and it must go back the same way to
    // keep the PERM and MAP counters right. Size 0 stands for a block of MP_ZERO_BLOCK bytes and
    // is tested first, as munmap refuses a zero length.
    if (p->_size_bck == 0)
        f_max_perf_mem_free_perm(MP_ZERO_BLOCK, p->bytes);
    else if (p->is_map == QV_YES) {
        if (munmap(p->bytes, (size_t)p->_size_bck) != 0) {
            f_max_perf_log_s("munmap error for file %s, quelvanix will stop",
                             p->filename ? p->filename : "?");
            f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_INTERNAL);
        }
        f_max_perf_free_map((size_t)p->_size_bck);
    } else
        f_max_perf_mem_free_perm((size_t)p->_size_bck, p->bytes);
    // The NULL turns a second call into a no-op.
    p->bytes = NULL;
    if (p->comp) p->comp->u_ints = NULL;
}

/* a record whose image is gone: its slot becomes free (f_param_factory_mutex held) */
void f_max_perf_release_record(MAX_PERF *p)
{
    // Comes first because it still uses comp, and filename for its error line.
    f_max_perf_free(p);
    if (p->_u_ints) f_max_perf_mem_free_perm((size_t)p->size, p->_u_ints);
    p->_u_ints = NULL;
    if (p->comp) f_comp_drop(p->comp);
    p->comp = NULL;
    free(p->filename);
    free(p->view_name);
    p->filename = p->view_name = NULL;
}

void f_free_max_perf_for_view(VIEW *pview)
{
    qv_mutex_guard guard(f_param_factory_mutex);
    if (!IN_MEMORY_PARAMS) return;
    // Searches the pool by name instead of the list, so the list can be freed afterwards in one
    // piece; it owns only the pointers, not the records.
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (p->view_name && strcmp(p->view_name, pview->view_name) == 0) f_max_perf_release_record(p);
    }
    free(VIEM_POS_2_IN_MEMORY_PARAMS[pview->view_pos]);
    // With NULL here lookups find nothing, and the next _f_list_record makes a new list and
    // restarts its position at 0.
    VIEM_POS_2_IN_MEMORY_PARAMS[pview->view_pos] = NULL;
}

// Prints the view's records twice, from its list and from the pool by name, so that the two can be
// compared. A listed record that has since been released shows an empty name in the first part and
// is absent from the second.
void f_desc_max_perf(VIEW *__pview)
{
    qv_mutex_guard guard(f_param_factory_mutex);
    if (!IN_MEMORY_PARAMS) return;
    MAX_PERF **list = VIEM_POS_2_IN_MEMORY_PARAMS[__pview->view_pos];
    VIEW *catalog_view = &GLOBAL_VIEW_LIST[__pview->view_pos];
    fn_log("## %p view_name %s %s, view_pos %u", (void *)list, __pview->view_name,
           catalog_view->view_name ? catalog_view->view_name : "", __pview->view_pos);
    for (int i = 0; list && i < MP_VIEW_RECORDS && list[i]; i++)
        fn_log("## Method #1: view_name %s data_type %u, p->pareto_type %u, is_drop %u, tab_pos_in_view %u, "
               "col_pos %d",
               list[i]->view_name ? list[i]->view_name : "", list[i]->data_type, list[i]->pareto_type,
               list[i]->is_drop, list[i]->tab_pos_in_view, list[i]->col_pos);
    for (unsigned int i = 0; i < IN_MEMORY_PARAMS_LEN; i++) {
        MAX_PERF *p = &IN_MEMORY_PARAMS[i];
        if (p->view_name && strcmp(p->view_name, __pview->view_name) == 0)
            fn_log(
                "##Method #2: view_name %s data_type %u, p->pareto_type %u, is_drop %u, tab_pos_in_view %u, "
                "col_pos %d",
                p->view_name, p->data_type, p->pareto_type, p->is_drop, p->tab_pos_in_view, p->col_pos);
    }
}
