// Cost of the statement entry around the tokenizer: f_SQL on a statement that is
// classified and refused by the rights check (text copy, replay and log checks,
// marker pass, pre-parse, tokenizer, classification), against the tokenizer
// alone on the same text, measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

static const char *STATEMENT = "insert into sales values ('north', 'it''s', 12.5), ('south', 'x', 3)";

template <class F> static double ns_per_op(long n, F f)
{
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) f();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    return (double)ns / (double)n;
}

static volatile size_t sink;

int main()
{
    LOG_FILE = fopen("/dev/null", "w"); /* every statement is logged */
    f_set_param_default();
    f_mem_init_object_ids();
    f_init_memory_step();
    f_init_sql_param_list();
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    const long n = 20000;

    double tokenizer = ns_per_op(n, [] {
        std::string text = STATEMENT;
        unsigned int err = 0;
        CELL_ARRAY *words = f_lowercase(text.data(), &err);
        sink = words->iline_max;
        f_cell_array_drop(words);
    });
    double dispatch = ns_per_op(n, [p] {
        p->SQL = f_low_init_string(STATEMENT);
        p->err_code = 0;
        f_SQL(p);
        sink = p->err_code; /* 98: no write right */
        f_low_free_string(p->SQL);
        p->SQL = NULL;
    });
    printf("tokenizer alone        : %8.0f ns/statement\n", tokenizer);
    printf("f_SQL up to the rights : %8.0f ns/statement (x%.2f)\n", dispatch, dispatch / tokenizer);
    return sink == 98 ? 0 : 1;
}
