/* The statement's hint flags: the QV_TAG record and the reading of the
 * "--#QV" hint line into it. */
#include <string>
#include <vector>

#include "entry/entry.h"
#include "storage/storage.h"

/* The explain lines live in plain heap memory, apart from the accounted
 * allocator and the cell store: they are appended by the logger, under the log
 * lock, from code that may hold any storage lock, so the append takes none. */
struct qv_explain_log {
    std::vector<std::string> lines;
};

QV_TAG *f_qv_tag_factory(void)
{
    QV_TAG *t = (QV_TAG *)f_mem_malloc(SMALL_OBJECT_ID, sizeof(QV_TAG));
    t->use_index = QV_NO;
    t->no_index = QV_NO;
    t->verbose = QV_NO;
    t->no_cache = QV_NO;
    t->one_cpu = QV_NO;
    t->explain = QV_NO;
    t->use_booster = QV_NO;
    t->no_booster = QV_NO;
    t->logs = NULL;
    return t;
}

void f_qv_tag_drop(QV_TAG *qv_tag)
{
    if (qv_tag == NULL) return;
    delete qv_tag->logs;
    qv_tag->logs = NULL;
    f_mem_free(SMALL_OBJECT_ID, qv_tag, sizeof(QV_TAG));
}

/* Only the first hint line counts, and only when a line feed ends it; each
 * flag word found anywhere in it, as a substring, sets its flag. */
void f_qv_tag_read_hint(const char *SQL, QV_TAG *qv_tag)
{
    const char *start = strcasestr(SQL, "--#QV");
    if (start == NULL) return;
    const char *end = strchr(start, '\n');
    std::string hint = end == NULL ? std::string() : std::string(start, (size_t)(end - start));
    for (char &c : hint) c = f_char_lowercase(c);
    f_log_s("## #QV tag: %s", hint.c_str(), QV_LOG_GLOBAL, 10);

    static const struct {
        const char *word;
        unsigned int QV_TAG::*flag;
    } flags[] = {
        {"verbose", &QV_TAG::verbose},       {"use_index", &QV_TAG::use_index},
        {"no_index", &QV_TAG::no_index},     {"use_booster", &QV_TAG::use_booster},
        {"no_booster", &QV_TAG::no_booster}, {"no_cache", &QV_TAG::no_cache},
        {"one_cpu", &QV_TAG::one_cpu},       {"explain", &QV_TAG::explain},
    };
    for (const auto &f : flags)
        if (hint.find(f.word) != std::string::npos) qv_tag->*f.flag = QV_YES;
    if (qv_tag->explain == QV_YES && qv_tag->logs == NULL) qv_tag->logs = new qv_explain_log();
}

void f_qv_tag_log(QV_TAG *qv_tag, const char *text)
{
    if (qv_tag == NULL || qv_tag->logs == NULL) return;
    qv_tag->logs->lines.emplace_back(text);
}

void f_qv_tag_discard_logs(QV_TAG *qv_tag)
{
    delete qv_tag->logs;
    qv_tag->logs = NULL;
}

CELL_ARRAY *f_qv_tag_take_logs(QV_TAG *qv_tag)
{
    qv_explain_log *logs = qv_tag->logs;
    qv_tag->logs = NULL; /* lines logged while the list is built must not reach it */
    CELL_ARRAY *out = f_cell_array_init_tmp_small(NULL, "SQL_PARSING", "CHAR_ONLY;", QV_YES);
    if (logs != NULL)
        for (const std::string &line : logs->lines) f_cell_array_append_string(out, line.c_str());
    delete logs;
    return out;
}
