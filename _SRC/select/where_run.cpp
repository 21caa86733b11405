/* The where run of delete and loop: the conditions of a WHERE tested over every
 * line of its table by up to CPU_COUNT threads, each over its own range of
 * lines with its own block caches; the matching lines, ascending, stay in the
 * WHERE. */
#include <cstring>
#include <ctime>

#include "select/select_int.h"

namespace
{

/* SQL "like": % any run of characters, _ any one character */
bool _f_like(const char *s, const char *p)
{
    for (; *p != '\0'; p++, s++) {
        if (*p == '%') {
            while (p[1] == '%') p++;
            if (p[1] == '\0') return true;
            for (; *s != '\0'; s++)
                if (_f_like(s, p + 1)) return true;
            return false;
        }
        if (*s == '\0' || (*p != '_' && *p != *s)) return false;
    }
    return *s == '\0';
}

/* a private check for a "like" condition: the values of the col_type that match */
COL_TYPE_CHECK *_f_like_check(WHERE *pwhere, unsigned int k)
{
    COL_INFO *run = f_col_infos_get(pwhere->where_col_pos_to_infos_run, k);
    COL_TYPE *ct = f_get_col_type(run->tab_pos, run->col_pos);
    if (ct == NULL) return NULL;
    std::string pattern = f_sel_text(pwhere->pwhere_col_pos_to_val_list[k], 0);
    unsigned int same = QV_NO, busy = QV_NO;
    COL_TYPE_CHECK *c = _f_get_col_type_check(ct->col_type_pos, pattern.c_str(), QV_NO, &same, &busy);
    for (unsigned int ival = IVAL_FIRST; ival < c->len; ival++) {
        std::string value = ct->is_number == QV_YES
                                ? std::to_string(f_array_get_float(ct->pival_to_float_val, ival))
                                : f_cell_array_get_text(ct->pival_to_val, ival);
        if (_f_like(value.c_str(), pattern.c_str())) c->result[ival] = (char)yes;
    }
    c->status_mutex = 1;
    return c;
}

/* the check of each condition (none for a plain column); 0 or 151 */
unsigned int _f_make_checks(WHERE *pwhere, unsigned int cache)
{
    pwhere->result_list = (COL_TYPE_CHECK **)calloc(pwhere->where_len + 1, sizeof(COL_TYPE_CHECK *));
    for (unsigned int k = 0; k < pwhere->where_len; k++) {
        int type = f_sel_int(pwhere->pwhere_col_pos_to_where_type, k);
        COL_INFO *run = f_col_infos_get(pwhere->where_col_pos_to_infos_run, k);
        if (run->tab_pos == COL_END_USER_POS) continue; /* no column of the table: passes no line */
        bool like = f_sel_int(pwhere->pwhere_col_pos_to_where_op, k) == WHERE_OP_LIKE;
        if (type == WHERE_TYPE_COLUMN && !like) continue;
        COL_TYPE_CHECK *c =
            like ? _f_like_check(pwhere, k) : f_create_col_type_check(pwhere, k, (unsigned int)type, cache);
        if (c == NULL) return QV_ERR_REPLY_SCRIPT_LOAD;
        pwhere->result_list[k] = c;
    }
    return 0;
}

struct condition_run {
    ARRAY *column; /* NULL: the condition passes no line */
    COL_TYPE_CHECK *check;
    std::vector<char> listed; /* per ival: one of the condition's values */
    bool negated;
    bool inverted; /* a negated condition on another view */
};

struct range_run {
    WHERE_THREAD_PARAM param;
    const std::vector<condition_run> *conditions;
    std::vector<unsigned int> lines;
    qv_carried_failure *failure; /* of the run's ranges, raised again once they have ended */
};

bool _f_passes(const condition_run &c, unsigned int v)
{
    if (c.column == NULL) return false;
    if (c.check != NULL) {
        bool yes_byte = v < c.check->len && c.check->result[v] != (char)no;
        return c.inverted ? !yes_byte : yes_byte;
    }
    bool found = v < c.listed.size() && c.listed[v] != 0;
    return c.negated ? !found : found;
}

void *f_where_run_range_delete(void *arg)
{
    range_run *r = (range_run *)arg;
    const std::vector<condition_run> &conds = *r->conditions;
    std::vector<THREAD_BLOCK *> caches(conds.size(), NULL);
    for (size_t k = 0; k < conds.size(); k++)
        if (conds[k].column != NULL) caches[k] = f_th_block_factory2(conds[k].column);
    for (unsigned int line = r->param.irel1; line < r->param.irel2; line++) {
        bool pass = true;
        for (size_t k = 0; k < conds.size() && pass; k++) {
            unsigned int v =
                conds[k].column != NULL ? f_array_get2(conds[k].column, line, caches[k]) : IVAL_NULL;
            pass = _f_passes(conds[k], v);
        }
        if (pass) r->lines.push_back(line);
    }
    for (THREAD_BLOCK *b : caches)
        if (b != NULL) f_th_block_free(b);
    r->param.irel_count = (unsigned int)r->lines.size();
    return NULL;
}

/* a range on a thread of its own: its exception is kept for the statement */
void *_f_range_thread(void *arg)
{
    range_run *r = (range_run *)arg;
    r->failure->run([r] { f_where_run_range_delete(r); });
    return NULL;
}

std::vector<condition_run> _f_conditions(WHERE *pwhere)
{
    std::vector<condition_run> out;
    TABLE *t = pwhere->ptable_delete;
    for (unsigned int k = 0; k < pwhere->where_len; k++) {
        condition_run c;
        COL_INFO *run = f_col_infos_get(pwhere->where_col_pos_to_infos_run, k);
        bool own_column =
            run->tab_pos == (int)t->tab_pos && run->col_pos >= 0 && (unsigned int)run->col_pos < t->col_count;
        c.column = own_column ? t->piline_to_ival_list[run->col_pos] : NULL;
        c.check = pwhere->result_list[k];
        for (unsigned int v : f_where_ivals(pwhere, k)) {
            if (v >= c.listed.size()) c.listed.resize(v + 1, 0);
            c.listed[v] = 1;
        }
        c.negated = f_sel_int(pwhere->pwhere_col_pos_to_is_not, k) == (int)QV_YES;
        c.inverted = f_sel_int(pwhere->pwhere_col_pos_to_where_type, k) == WHERE_TYPE_OTHER_VIEW_NOT;
        out.push_back(c);
    }
    return out;
}

} // namespace

WHERE *f_where_run(WHERE *pwhere, unsigned int *perr_code)
{
    if (pwhere->status != 0) return pwhere;
    time_t start = time(NULL);
    /* private checks: the table's lines may hold values inserted since a pooled
     * check was computed (the pool lasts until the next refresh), which would
     * pass no condition */
    unsigned int err = _f_make_checks(pwhere, QV_NO);
    if (err == 0 && pwhere->where_len == 0) err = QV_ERR_EMPTY_WHERE;
    if (err != 0) {
        *perr_code = err;
        return NULL;
    }
    TABLE *t = pwhere->ptable_delete;
    unsigned int n = t->line_count;
    unsigned int cpu = CPU_COUNT > 0 ? CPU_COUNT : 1;
    unsigned int range = n / cpu + 1;
    unsigned int threads = n > IVAL_FIRST ? (n - IVAL_FIRST + range - 1) / range : 0;
    f_log("building where %s", (int)pwhere->where_pos, QV_LOG_WHERE_RUN, 8);
    f_log("thread_count : %s start", (int)threads, QV_LOG_WHERE_RUN, 10);
    std::vector<condition_run> conds = _f_conditions(pwhere);
    std::vector<range_run> runs(threads);
    std::vector<pthread_t> ids(threads);
    std::vector<bool> started(threads, false);
    qv_carried_failure failure;
    for (unsigned int i = 0; i < threads; i++) {
        runs[i].param.pwhere = pwhere;
        runs[i].param.irel1 = IVAL_FIRST + i * range;
        runs[i].param.irel2 = IVAL_FIRST + (i + 1) * range < n ? IVAL_FIRST + (i + 1) * range : n;
        runs[i].conditions = &conds;
        runs[i].failure = &failure;
        bool separate = getenv("VALGRIND_ON_EL_CAPITAN") == NULL;
        if (my_pthread_create(&ids[i], NULL, _f_range_thread, &runs[i]) != 0)
            _f_range_thread(&runs[i]); /* no thread to be had: run it here */
        else
            started[i] = separate;
    }
    for (unsigned int i = 0; i < threads; i++)
        if (started[i]) pthread_join(ids[i], NULL);
    failure.rethrow();
    f_log("thread_count : %s end", (int)threads, QV_LOG_WHERE_RUN, 10);
    pwhere->pirel_list = f_sel_int_array("WHERE.ARRAY");
    pwhere->irel_count = 0;
    for (const range_run &r : runs)
        for (unsigned int line : r.lines) f_array_put_at_line(pwhere->pirel_list, pwhere->irel_count++, line);
    pwhere->th_pos_2_irels = NULL;
    pwhere->th_pos_2_irel_count = NULL;
    f_log("  -> # matches : %s", (int)pwhere->irel_count, QV_LOG_WHERE_RUN, 8);
    f_mem_status('1');
    pwhere->el_time = (unsigned int)(time(NULL) - start);
    pwhere->exe_count = 0;
    pwhere->size = -1;
    f_log("  -> elapsed : %s", (int)pwhere->el_time, QV_LOG_WHERE_RUN, 8);
    pwhere->status = QV_STATUS_VALID;
    return pwhere;
}
