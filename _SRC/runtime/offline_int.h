/* Shared by the offline modes of the runtime (the mode dispatch, the repository
 * check and repair tools and the developer modes); not a public header. */
#ifndef QV_OFFLINE_INT_H
#define QV_OFFLINE_INT_H

#include <string>
#include <vector>

#include "runtime/runtime.h"

/* 1 when str begins with pre (an empty pre matches every text), else 0 */
int f_prefix(const char *pre, const char *str);
/* the parts of str between the separators, one per separator plus one; none for an empty text */
std::vector<std::string> f_split(const char *str, char split_char);
/* s cut to len characters, or followed by blanks up to len */
std::string f_rpad(const std::string &s, size_t len);
/* the first character the operator types on standard input, 0 at its end */
char f_read_answer(void);

/* repository tools; each returns the exit code */
int f_check_corruption_mode(const char *mode_word);
int f_check_corruption_index_mode(const char *mode_word);
int f_uncorrupt_column_mode(const char *mode_word);
int f_set_null_column_mode(const char *mode_word);

/* developer modes; each returns the exit code */
int f_test_thread_mode(const char *mode_word);
int f_test_array_mode(const char *mode_word);
int f_test_cell_array_mode(const char *mode_word);
int f_toto_mode(const char *mode_word);
int f_seg_fault_mode(const char *mode_word);
int f_mem_leak_mode(const char *mode_word);

#endif
