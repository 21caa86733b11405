/* The error policy of a session (the allowed-error list set by continue_on_error
 * and stop_on_error, applied after every statement) and the reset of a session
 * slot between statements. */
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "entry/entry.h"

#define ALLOW_EVERY_ERROR 1000000u

/* ------------------------------------------------------------------ error policy */

void f_manage_error(SQL_PARAM *param)
{
    unsigned int code = param->err_code;
    if (code == 0) return;
    bool allowed = false;
    for (int i = 0; i < param->error_alloweds_len && !allowed; i++)
        allowed = param->error_alloweds[i] == ALLOW_EVERY_ERROR || param->error_alloweds[i] == code;
    if (!allowed) return;
    std::string text = "error " + std::to_string(code) + " (continue): " + f_get_error_message(code);
    param->err_code = 0;
    /* the reply of an explain statement would be its log lines: a refusal shows the error */
    if (param->qv_tag != NULL) f_qv_tag_discard_logs(param->qv_tag);
    f_lua_simple_response(param, text.c_str()); /* a failing reply leaves its own error */
}

static void _f_set_allowed(SQL_PARAM *p, const std::vector<unsigned int> &codes)
{
    free(p->error_alloweds);
    p->error_alloweds = NULL;
    p->error_alloweds_len = (int)codes.size();
    if (codes.empty()) return;
    p->error_alloweds = (unsigned int *)f_malloc_ok(codes.size() * sizeof(unsigned int));
    memcpy(p->error_alloweds, codes.data(), codes.size() * sizeof(unsigned int));
}

void f_stop_on_error(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() != 1) {
        p->err_code = QV_ERR_STOP_ON_ERROR_ARGUMENT;
        return;
    }
    _f_set_allowed(p, {});
}

/* "continue_on_error" alone, or followed by "(" code "," code ... ")" */
void f_continue_on_error(const std::vector<std::string> &w, SQL_PARAM *p)
{
    if (w.size() == 1) {
        _f_set_allowed(p, {ALLOW_EVERY_ERROR});
        return;
    }
    std::vector<unsigned int> codes;
    for (size_t i = 1; i < w.size() && w[i] != ")"; i += 2) {
        if (w[i] != (codes.empty() ? "(" : ",") || i + 1 >= w.size()) {
            p->err_code = QV_ERR_CONTINUE_ON_ERROR_LIST;
            return;
        }
        std::string code = w[i + 1];
        if (code.size() >= 2 && code.front() == '\'' && code.back() == '\'')
            code = code.substr(1, code.size() - 2);
        char *end = NULL;
        unsigned long v = strtoul(code.c_str(), &end, 10);
        if (code.empty() || *end != '\0') {
            p->err_code = QV_ERR_CONTINUE_ON_ERROR_LIST;
            return;
        }
        codes.push_back((unsigned int)v);
    }
    _f_set_allowed(p, codes);
}

/* ------------------------------------------------------------------ between statements */

void f_after_call(SQL_PARAM *p)
{
    f_qv_tag_drop(p->qv_tag);
    p->qv_tag = NULL;
    f_low_free_string(p->result);
    p->result = NULL;
    unsigned int *alloweds = p->error_alloweds;
    int alloweds_len = p->error_alloweds_len;
    lua_State *L = p->select_father_pos == -1 ? p->L : NULL;
    unsigned int failed = p->err_code != 0 ? QV_YES : QV_NO;
    f_init_sql_param(p);
    p->error_alloweds = alloweds;
    p->error_alloweds_len = alloweds_len;
    if (L != NULL) {
        /* the state is kept for a later statement or closed, which frees
         * every object: a full collection before it would only mark and
         * sweep for nothing */
        f_log("lua_gc start", -1, QV_LOG_CALL, 5);
        f_log("lua_close start", -1, QV_LOG_CALL, 5);
        f_lua_reply_state_give(L, failed);
        f_log("lua_gc/close end", -1, QV_LOG_CALL, 5);
    }
}
