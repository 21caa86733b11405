/* The max-perf filter: the images of a view keep only the lines whose value in
 * one col_type passes a Lua formula (MAX_PERF_FILTER_COL_TYPE and
 * MAX_PERF_FILTER_FN, for sandbox environments). The formula's answer per value
 * is a value check shared with the selects' where conditions; the splits of the
 * view's big first table read it to mark the lines to leave out. */
#include <string>

#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/engine_int.h"
#include "engine/max_perf_filter.h"
#include "entry/entry.h"

#define MP_CHECK_READY 1u

static pthread_mutex_t f_max_perf_filter_mutex = PTHREAD_MUTEX_INITIALIZER;
/* the parameter texts the parsed forms were made from */
static std::string parsed_col_type_from, parsed_fn_from;

/* the parameter's words as the statement tokenizer cuts them, joined by
 * blanks; a text the tokenizer refuses stops the process */
static char *_f_parse(const char *raw, const char *prefix, const char *error_line)
{
    std::string text(raw);
    unsigned int err = 0;
    CELL_ARRAY *words = f_lowercase(text.data(), &err);
    if (words == NULL) {
        f_log(error_line, -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_CREATE_COL_TYPE_CHECK, QV_ERR_MAX_PERF_FILTER);
    }
    char *joined = f_cell_array_join(words);
    f_cell_array_drop(words);
    size_t len = strlen(joined);
    if (len > 0 && joined[len - 1] == ' ') joined[len - 1] = '\0';
    char *out = f_low_init_string3(prefix, joined, "");
    f_low_free_string(joined);
    return out;
}

/* the parsed form of one parameter, made again only when the parameter changed */
static const char *_f_parsed(void **form, std::string &from, const char *raw, const char *prefix,
                             const char *name)
{
    if (*form != NULL && from == raw) return (const char *)*form;
    std::string error_line = std::string(name) + " error";
    char *parsed = _f_parse(raw, prefix, error_line.c_str());
    f_low_free_string((char *)*form);
    *form = parsed;
    from = raw;
    f_log_s(("  -> " + std::string(name) + " : %s").c_str(), parsed, QV_LOG_INIT, 8);
    return parsed;
}

static unsigned int _f_yes_count(const COL_TYPE_CHECK *c)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < c->len; i++) n += (unsigned char)c->result[i] == yes ? 1 : 0;
    return n;
}

/* the check's bytes for every value of the col_type, from the formula */
static void _f_evaluate(COL_TYPE_CHECK *c, const char *formula)
{
    if (eval_expr(formula, NULL, c, 0, QV_NO) != QV_YES) {
        f_log("MAX_PERF_FILTER_FN eval error", -1, QV_LOG_GLOBAL, 10);
        f_error(QV_LOG_CREATE_COL_TYPE_CHECK, QV_ERR_MAX_PERF_FILTER);
    }
    f_set_col_type_check_status(c, MP_CHECK_READY);
    f_max_perf_log_s("max perf filter created for: %s ", formula);
    f_max_perf_log_i("max perf filter len: %s ", (int)c->len);
    f_max_perf_log_i("max perf filter #ok: %s ", (int)_f_yes_count(c));
}

static unsigned int _f_dictionary_size(const COL_TYPE *ct)
{
    return ct->pind_val_to_ival ? ct->pind_val_to_ival->lval_count : IVAL_FIRST;
}

/* the pooled check of (col_type, formula), computed here when no ready one
 * exists; a ready one made before values were added to the col_type is not
 * used, a private check covering the whole dictionary is computed instead */
static COL_TYPE_CHECK *_f_check(COL_TYPE *ct, const char *formula)
{
    unsigned int is_same = QV_NO;
    COL_TYPE_CHECK *c = f_get_col_type_check(ct->col_type_pos, formula, QV_YES, &is_same);
    if (is_same == QV_YES) {
        f_log("same col_type_check found at pos : %s ", c->col_type_check_pos, QV_LOG_CREATE_COL_TYPE_CHECK,
              10);
        if (c->len >= _f_dictionary_size(ct)) return c;
        f_release_col_type_check(c);
        c = f_get_col_type_check(ct->col_type_pos, formula, QV_NO, &is_same);
    }
    _f_evaluate(c, formula);
    return c;
}

MP_FILTER *f_max_perf_filter_init(void)
{
    if (MAX_PERF_FILTER_COL_TYPE == NULL || strcmp(MAX_PERF_FILTER_COL_TYPE, "-1") == 0) return NULL;
    std::string col_type_name, formula;
    {
        qv_mutex_guard guard(f_max_perf_filter_mutex);
        col_type_name = _f_parsed(&_MAX_PERF_FILTER_COL_TYPE, parsed_col_type_from, MAX_PERF_FILTER_COL_TYPE,
                                  "", "_MAX_PERF_FILTER_COL_TYPE");
        formula = _f_parsed(&_MAX_PERF_FILTER_FN, parsed_fn_from,
                            MAX_PERF_FILTER_FN ? MAX_PERF_FILTER_FN : "", "return ", "_MAX_PERF_FILTER_FN");
    }
    COL_TYPE *ct = f_get_col_type_by_name(col_type_name.c_str());
    if (ct == NULL) {
        f_max_perf_log_s("_MAX_PERF_FILTER_COL_TYPE error, col_type does not exist: %s",
                         col_type_name.c_str());
        return NULL;
    }
    COL_TYPE_CHECK *c = _f_check(ct, formula.c_str());
    return new MP_FILTER{ct->col_type_pos, (const unsigned char *)c->result, c->len, c};
}

void f_max_perf_filter_release(MP_FILTER *filter)
{
    if (filter == NULL) return;
    f_release_col_type_check(filter->check);
    delete filter;
}
