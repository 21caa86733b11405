/* Custom-function kit: the records and helper declarations shared between the
 * server and customers' custom-function libraries. Must stay valid C99. */
#ifndef QV_COMMON_H
#define QV_COMMON_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* callbacks of the UTILITY record */
typedef void *(*t_fn_get_context)(char *context_name);
typedef void (*t_fn_log)(const char *format, ...);
typedef unsigned int (*t_fn_get_uint)(char *col_type_name);
typedef unsigned int (*t_fn_get_col_type_ival)(char *col_type_name, char *str_val);
typedef char **(*t_fn_get_col_type_strings)(char *col_type_name, int *ival_count);
typedef char *(*t_fn_get_context_is_drop_yn)(char *context_name);

/* whole-file CSV load of one table: per table column, the text and the ival of
 * every line (ival 6: a value its col_type does not hold yet); the per-column
 * lists end with a NULL entry */
typedef struct table_csv {
    char *buffer; /* the file's bytes; every text points into it */
    char *table_name;
    char ***table_col_pos_to_iline_to_str;
    unsigned int **table_col_pos_to_iline_to_ival;
    int *table_col_pos_to_file_col_pos; /* -1: the file lacks the column */
    int64_t line_count;
} TABLE_CSV;
typedef void (*t_fn_table_csv_free)(TABLE_CSV *table_csv);
typedef TABLE_CSV *(*t_fn_table_csv_init)(char *table_name, char *file_name);

/* the only way custom code reaches the server */
typedef struct utility {
    t_fn_get_context fn_get_context;
    t_fn_log fn_log;
    t_fn_get_uint fn_get_col_type_ival_count;
    t_fn_get_col_type_ival fn_get_col_type_ival;
    t_fn_get_col_type_strings fn_get_col_type_strings;
    char *FLOAT_PRECISION_STRING; /* printf format of numbers, "%.3f" by default */
    char FILE_SEPARATOR;
    t_fn_get_context_is_drop_yn fn_get_context_is_drop_yn;
    t_fn_table_csv_init fn_table_csv_init;
    t_fn_table_csv_free fn_table_csv_free;
} UTILITY;

extern UTILITY *U;

/* the record a loop function receives, one for the read and one for the update columns */
typedef struct qv_vals {
    unsigned int qv_vals_version;
    int count;
    unsigned int *i_vals;
    float *num_vals;
    char **str_vals;
    char *types; /* 'N' number, 'T' text */
    char *table_name;
    char **column_names;
    char **col_type_names;
    unsigned int *col_i_val_counts;
    long table_line_count;
    char *update_types; /* '?', then 'I', 'N' or 'T' */
    void *context;
    char *result;
    int thread_count;
    int thread_pos;
    pthread_mutex_t loop_mutex;
    char **params;
    int params_len;
    int partitions_scope;
    int lines_scope;
    char *context_name;
    UTILITY *U;
    char *fn_free_context_name;
    char text_update_qv_free;
    void *work_area;
    long line_fetch;
} QV_VALS;

typedef int (*t_fn_line_before)(QV_VALS *read, QV_VALS *update);
typedef int (*t_fn_line)(QV_VALS *read, QV_VALS *update);
typedef void (*t_fn_free_context)(void *context);

/* computed columns: the needed columns and what a column's "_before" function returns */
typedef struct computed_col_need {
    int needed_col_count;
    char **needed_col_names;
} COMPUTED_COL_NEED;

typedef COMPUTED_COL_NEED *(*t_fn_get_needed_columns)(char *param_fn_get_needed_columns,
                                                      char **available_columns, int available_columns_len,
                                                      char **params, int params_len);

typedef struct computed_col_prereq {
    char *destination_col_type_name;
    char *needed_context_name;
    COMPUTED_COL_NEED *needed_col;
    char *param_fn_get_needed_columns;
    t_fn_get_needed_columns fn_get_needed_columns;
    char *error;
    char priority_over_real_column_yn;
    char select_context_type; /* '?', 'A' or 'B' */
} COMPUTED_COL_PREREQ;

#define QV_LIB_VERSION 15

/* kit helpers; their results are plain heap memory */
char **qv_split_string(const char *str, char split_char, int *plen, char manage_quote_yn);
void qv_free_1d(char **arr, int len);

#ifdef __cplusplus
}
#endif

#endif
