/* Offline modes: after the start-up, a mode word other than "foreground" names
 * one maintenance tool or developer mode to run instead of listening, or else
 * the path of an SQL file to run with echo. Developer words match only exactly
 * and the tools that take arguments only as the word or the word and '.', so a
 * file whose name merely begins with one of them still runs as a file. */
#include "runtime/offline_int.h"
#include "select/select.h"

typedef int (*f_mode_fn)(const char *mode_word);

typedef struct offline_mode {
    const char *word;
    unsigned int takes_arguments; /* QV_YES: also "word." followed by arguments */
    f_mode_fn run;
} OFFLINE_MODE;

/* compared in this order; the first match runs */
static const OFFLINE_MODE OFFLINE_MODES[] = {
    {"TEST_THREAD", QV_NO, f_test_thread_mode},
    {"TEST_ARRAY", QV_NO, f_test_array_mode},
    {"TEST_CELL_ARRAY", QV_NO, f_test_cell_array_mode},
    {"CHECK_CORRUPTION", QV_NO, f_check_corruption_mode},
    {"CHECK_CORRUPTION_INDEX", QV_NO, f_check_corruption_index_mode},
    {"UNCORRUPT_COLUMN", QV_YES, f_uncorrupt_column_mode},
    {"SET_NULL_COLUMN", QV_YES, f_set_null_column_mode},
    {"TOTO", QV_NO, f_toto_mode},
    {"SEG_FAULT", QV_NO, f_seg_fault_mode},
    {"MEM_LEAK", QV_NO, f_mem_leak_mode},
};

int f_prefix(const char *pre, const char *str)
{
    return strncmp(pre, str, strlen(pre)) == 0 ? 1 : 0;
}

std::vector<std::string> f_split(const char *str, char split_char)
{
    std::vector<std::string> parts;
    if (str == NULL || *str == '\0') return parts;
    std::string part;
    for (const char *c = str; *c; c++) {
        if (*c == split_char) {
            parts.push_back(part);
            part.clear();
        } else {
            part += *c;
        }
    }
    parts.push_back(part);
    return parts;
}

std::string f_rpad(const std::string &s, size_t len)
{
    std::string out = s.substr(0, len);
    out.resize(len, ' ');
    return out;
}

char f_read_answer(void)
{
    fflush(stdout);
    int c = getchar();
    return c == EOF ? 0 : (char)c;
}

static bool _f_mode_matches(const OFFLINE_MODE *m, const char *mode_word)
{
    if (strcmp(m->word, mode_word) == 0) return true;
    size_t n = strlen(m->word);
    return m->takes_arguments == QV_YES && f_prefix(m->word, mode_word) && mode_word[n] == '.';
}

int f_offline_mode(char *mode_word)
{
    for (const OFFLINE_MODE &m : OFFLINE_MODES)
        if (_f_mode_matches(&m, mode_word)) {
            int code = m.run(mode_word);
            fflush(stdout);
            return code;
        }
    f_start_control_thread();
    return f_exec_file_mode(mode_word);
}
