// Cost of the statement text passes (marker pass, pre-parse, tokenizer) on a
// typical select without hint line (a hint is logged), and of the per-log-line session lookup with a busy pool,
// each against a plain baseline measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"
#include "bench_timer.h"

static const char *STATEMENT = "select country, city, sum(amount), count(*) from v_sales /* report */ "
                               "where year in ('2019','2020') and label = 'it''s a.b' and price >= 1.5 "
                               "group by country, city callback sort(3,'desc') limit(100);";

static volatile size_t sink;

int main()
{
    f_set_param_default();
    f_mem_init_object_ids();
    f_init_memory_step();
    LOG_FILE = fopen("/dev/null", "w"); /* the pool logs every take */
    const long n = 20000;

    // baseline: copy the text and split it at blanks into strings
    double base = ns_per_op(n, [] {
        std::string text = STATEMENT;
        std::vector<std::string> words;
        std::string w;
        for (char c : text) {
            if (c == ' ') {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        sink = words.size();
    });
    double passes = ns_per_op(n, [] {
        std::string text = STATEMENT;
        unsigned int err = 0;
        QV_TAG *tag = f_qv_tag_factory();
        PRE_PARSE *pp = f_pre_parse_factory(NULL);
        f_replace_quote(text.data());
        f_pre_parse(text.data(), pp, &err, tag);
        CELL_ARRAY *words = f_lowercase(text.data(), &err);
        sink = words->iline_max;
        f_cell_array_drop(words);
        f_pre_parse_drop(pp, NULL);
        f_qv_tag_drop(tag);
    });
    printf("statement passes: %.0f ns/op, split baseline: %.0f ns/op, ratio %.1f\n", passes, base,
           passes / base);

    // session lookup of a thread that serves no slot: the whole pool is scanned
    f_init_sql_param_list();
    for (int k = 0; k < 1000; k++) f_get_sql_param(QV_NO);
    std::vector<pthread_t> plain(1000, 0);
    const long m = 200000;
    double scan_base = ns_per_op(m, [&] {
        pthread_t self = pthread_self();
        size_t found = 0;
        for (size_t i = 0; i < plain.size(); i++)
            if (pthread_equal(plain[i], self)) found = i;
        sink = found;
    });
    double lookup = ns_per_op(m, [] {
        unsigned int verbose;
        QV_TAG *tag;
        sink = (size_t)f_get_session_num(&verbose, &tag);
    });
    printf("session lookup (1000 slots): %.0f ns/op, plain scan baseline: %.0f ns/op, ratio %.1f\n", lookup,
           scan_base, lookup / scan_base);
    return 0;
}
