/* Helpers shared by the catalog's own files (not part of the public face). */
#ifndef QV_CATALOG_INT_H
#define QV_CATALOG_INT_H

#include <initializer_list>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "storage/storage.h"

/* accounting id of the catalog's own lists */
#define CAT_MEM_ID SMALL_OBJECT_ID

#define PARTITION_TAG "_#partition#_"
#define PARTITION_SUFFIX_LEN 18u /* PARTITION_TAG and five digits */
#define REFRESH_ONLINE_TAG "_#refresh_online#_"
#define VOLATILE_PREFIX "volatile"
#define PRIVATE_COL_TYPE_PREFIX "sys#type#"

/* a new, empty word list in the tokenizer's form */
CELL_ARRAY *cat_words_new(void);
void cat_words_add(CELL_ARRAY *pwords, const char *word);
std::string cat_words_join(const std::vector<std::string> &words);

/* a list of positions in the form of the tokenizer's small lists */
MY_ARRAY *cat_my_array_of_ints(MY_ARRAY *ret, const std::vector<int> &ints);

/* names */
char *cat_strdup(const char *s);
void cat_strfree(char **ps);
/* frees names that lookups of the registry read, under the object lock */
void cat_strfree_locked(std::initializer_list<char **> names);
/* 7777 when a name may not become an object, array or file name */
unsigned int cat_name_refused(const char *name);
unsigned int cat_starts_with(const char *s, const char *prefix);

/* the valid object of a kind at a position, or NULL */
TABLE *cat_table_at(unsigned int pos);
VIEW *cat_view_at(unsigned int pos);
COL_TYPE *cat_col_type_at(unsigned int pos);

/* columns and view members */
std::string cat_col_name(TABLE *ptable, unsigned int col_pos);
/* whether the list holds ",name," for the column's name (read in place: the
 * planner asks it of every column of the fact table for each select) */
bool cat_col_name_listed(TABLE *ptable, unsigned int col_pos, const char *list);
unsigned int cat_view_table_count(VIEW *pview);
unsigned int cat_view_tab_pos(VIEW *pview, unsigned int tab_pos_in_view);
/* QV_YES when a table of the view has a pending new version: the view's
 * conditions may name columns that only the new version has */
unsigned int cat_view_reads_pending_version(VIEW *pview);
/* the four (or six) values of a join description */
std::vector<unsigned int> cat_join_desc(VIEW *pview, unsigned int icond);
std::string cat_five_digits(unsigned int n);

/* runs a statement the catalog builds itself on an internal slot; the
 * statement's object, or NULL with the code */
void *cat_run_sql(SQL_PARAM *p, const char *sql, unsigned int *perr_code);

/* waits until no running select reads the view */
void cat_wait_for_selects(VIEW *pview);

/* releases what a table or col_type owns without touching other objects */
void cat_release_table(TABLE *ptable, unsigned int column_arrays);
void cat_release_col_type(COL_TYPE *pcol_type);
/* releases the joins a view made so far, its arrays and its relation matrix */
void cat_release_view(VIEW *pview);

/* refresh: the swap of altered tables and views, and a rename under the
 * registry lock */
/* 0, or 137 when a change to merge was refused (the other tables are swapped) */
unsigned int cat_swap_altered_tables(void);
/* the pending versions are gone with every object: no pair is kept */
void cat_forget_altered(void);
void cat_swap_altered_views(void);
/* The altered lists change only under the registry lock, which desc holds while
   it asks for a table's new version: a pair is added, or a list is replaced by
   another and then dropped, out of a reader's sight. */
void cat_put_altered_pair(ARRAY *old_list, ARRAY *new_list, unsigned int old_pos, unsigned int new_pos);
void cat_hand_over_list(ARRAY **plist, ARRAY *replacement);
void cat_rename_locked(char **pname, const std::string &name);

/* Sets an object's status under the registry lock, so that a reader holding it
 * (desc, the registry, a save's snapshot) sees every field written before. */
void cat_set_status(unsigned int *pstatus, unsigned int status);
/* a status read without the lock; the fields written before it are visible */
unsigned int cat_status(const unsigned int *pstatus);

#endif
