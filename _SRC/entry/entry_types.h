/* Records of the statement entry: session slots, hint flags, WITH blocks and the formula views. */
#ifndef QV_ENTRY_TYPES_H
#define QV_ENTRY_TYPES_H

#include "quelvanix.h"

struct cell_array;
struct view;
struct col_type_check;
struct tmp_col_type2;
struct max_perf_fn_param;
struct fn_result;
struct lua_State;

/* the heap of one scripting state: small blocks by size class, cut from
 * pieces that are freed together (lua_arena.cpp) */
#define LUA_ARENA_CLASSES 16
typedef struct lua_arena {
    void *free_lists[LUA_ARENA_CLASSES]; /* freed blocks of each class, linked through their first word */
    char *at, *end;                      /* the free room of the newest piece */
    struct arena_piece *pieces;
} LUA_ARENA;

/* the statement's hint flags, read from its "--#QV" line; each flag 7777/8888 */
typedef struct qv_tag {
    unsigned int use_index;
    unsigned int no_index;
    unsigned int verbose;
    unsigned int no_cache;
    unsigned int one_cpu;
    unsigned int explain;
    unsigned int use_booster;
    unsigned int no_booster;
    struct qv_explain_log *logs; /* explain mode: the statement's log lines (entry's own store) */
} QV_TAG;

/* the WITH blocks of a select; a clone shares every per-block list but the two
 * use marks with its parent */
typedef struct pre_parse {
    char *sql; /* the WITH part without its leading "with" */
    int with_sqls_len;
    char **with_sqls;                /* per block: the text inside its parentheses */
    char **with_names;               /* per block: its name, lower case */
    struct fn_result **with_fn_ress; /* per block: its result once run, else NULL */
    char *has_exclamations;
    unsigned int is_clone;
    char *used_in_select;
    int *pos_to_pos_in_where;
} PRE_PARSE;

/* How a Lua formula reads and writes one select column over the group lines of
 * its select: the select pipeline describes the column with this record
 * (f_select_formula_io), so the formula code never walks the select's layout.
 * Operands are the operator columns the column uses, in order; texts handed to
 * the put functions are copied by the receiver. */
typedef struct formula_col_io {
    void *ctx;
    unsigned int op2;         /* refinement of the select column (8, 9, 12: unique family, 20: list) */
    unsigned int no_group_by; /* 7777 for a detail select */
    unsigned int line_count;  /* group lines */
    unsigned int operand_count;
    const char *(*lua_var)(void *ctx, unsigned int k); /* NULL: the operand has no variable */
    unsigned int (*operand_ival)(void *ctx, unsigned int k, unsigned int line);
    double (*operand_number)(void *ctx, unsigned int k, unsigned int line);
    const char *(*operand_text)(void *ctx, unsigned int k, unsigned int line); /* may be NULL */
    void (*put_ival)(void *ctx, unsigned int line, unsigned int ival);
    void (*put_number)(void *ctx, unsigned int line, double value);
    void (*put_text)(void *ctx, unsigned int line, const char *text);
    void (*put_operand_text)(void *ctx, unsigned int line, const char *text); /* first operand's text */
} FORMULA_COL_IO;

/* How a Lua formula fills a value check: one yes/no byte per ival of its col_type */
typedef struct formula_check_io {
    void *ctx;
    unsigned int len;       /* bytes in result; ivals 10 to len - 1 are evaluated */
    unsigned int is_number; /* 7777: x is the value's number, else its text */
    char *result;
    double (*value_number)(void *ctx, unsigned int ival);
    const char *(*value_text)(void *ctx, unsigned int ival); /* valid until the next call */
} FORMULA_CHECK_IO;

#endif
