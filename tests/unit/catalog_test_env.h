// Set-up shared by the catalog tests: storage, parameters, reserved words and the
// session pool once per process, then a fresh registry per test; statements are
// run from their text the way the dispatcher runs them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_int.h"
#include "engine/engine.h"
#include "entry/entry.h"
#include "runtime/runtime.h"
#include "storage/storage.h"

// the lines of one relation, one per table of the view
inline std::vector<unsigned int> relation(VIEW *v, unsigned int irel)
{
    // The result has one entry per table of the view, in the view's table order: entry k is the
    // line of table k that relation irel points at.
    REL_MATRIX *rm = f_get_rel_matrix(v->rel_matrix_pos);
    std::vector<unsigned int> lines;
    for (unsigned int k = 0; k < rm->table_count; k++) {
        ARRAY *a = rm->pirel_to_iline_list[k];
        // A thread block is made for one array's read and freed in the same pass, so none outlives
        // the loop.
        THREAD_BLOCK *th = f_th_block_factory2(a);
        lines.push_back(f_array_get2(a, irel, th));
        f_th_block_free(th);
    }
    return lines;
}
#include "qv_test_env.h"

inline void catalog_test_process_ready()
{
    qv_test_process_ready();
}

// A derived fixture that overrides SetUp must call this one first, since the registry and the
// altered lists exist only after it. The name lookups return pointers into the registry, so a test
// compares or reads them but does not free them.
class CatalogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        catalog_test_process_ready();
        // The process keeps its own log; it is put aside here and restored in TearDown, so what a
        // test reads back holds only its own messages.
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        QUERY_TABLE_ALLOWED = 'n';
        // Above the range of a signed int, so the limit must stay in unsigned arithmetic. It is
        // set for each test, and a value changed by one test does not reach the next.
        PARTITION_LINE_COUNT = 3000000000u;
        // The registry left by the previous test is freed before the new one is built.
        f_free_object_lists();
        f_init_object_lists();
        // The array holds the addresses of the global pointers, so the loop sets the globals
        // themselves and not copies of them.
        ARRAY **lists[] = {&OLD_ALTERED_TABLE_POS_LIST, &NEW_ALTERED_TABLE_POS_LIST,
                           &OLD_ALTERED_VIEW_POS_LIST, &NEW_ALTERED_VIEW_POS_LIST};
        for (ARRAY **l : lists) *l = f_array_init_tmp_small(nullptr, "ALTERED_POS_LIST", "");
    }
    void TearDown() override
    {
        // Objects go before the log is closed, because a drop can write to LOG_FILE.
        drop_everything();
        // tmpfile returns null when it cannot make a file, and fclose must not be given null.
        if (LOG_FILE) fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        DEBUG_FUNCTION[29] = QV_LOG_OFF;
    }

    // releases every object the test made, so that each test starts clean
    static void drop_everything()
    {
        // The kinds are dropped from user to used: views hold positions of tables, and tables hold
        // pointers to col_types. The registry is walked once for each kind to keep that order.
        for (unsigned int kind : {OBJ_VIEW, OBJ_TABLE, OBJ_COL_TYPE})
            for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
                if (GLOBAL_OBJECT_TYPE_LIST[pos] != kind) continue;
                if (kind == OBJ_VIEW) f_drop_view(&GLOBAL_VIEW_LIST[pos]);
                if (kind == OBJ_TABLE) f_drop_table(&GLOBAL_TABLE_LIST[pos]);
                // A slot may keep its kind after its col_type is gone, so the status decides
                // whether there is still something to release.
                if (kind == OBJ_COL_TYPE && GLOBAL_COL_TYPE_LIST[pos].status != QV_STATUS_FREE) {
                    GLOBAL_COL_TYPE_LIST[pos].status = QV_STATUS_FREE;
                    cat_release_col_type(&GLOBAL_COL_TYPE_LIST[pos]);
                }
            }
        ARRAY **lists[] = {&OLD_ALTERED_TABLE_POS_LIST, &NEW_ALTERED_TABLE_POS_LIST,
                           &OLD_ALTERED_VIEW_POS_LIST, &NEW_ALTERED_VIEW_POS_LIST};
        for (ARRAY **l : lists) {
            // The lists are made again by the next SetUp; the null keeps the globals from pointing
            // at freed arrays in between.
            f_array_drop(*l);
            *l = nullptr;
        }
    }

    // the words of a statement, as the tokenizer gives them
    static CELL_ARRAY *words(const std::string &sql)
    {
        // f_lowercase takes a writable buffer, so it works on a copy and the caller's text stays
        // as written for the failure messages.
        std::string text = sql;
        unsigned int err = 0;
        CELL_ARRAY *w = f_lowercase(&text[0], &err);
        EXPECT_NE(w, nullptr) << sql;
        return w;
    }

    // runs a create or drop statement like the dispatcher: the handler of its
    // kind, the partitions of a table, and the rewind of the registry on failure
    // (the handler is chosen by the second word, or given: 'c', 't', 'v' or 'd')
    unsigned int run(const std::string &sql, void **pobj = nullptr, char handler = 0)
    {
        // The caller of words owns the list; here it is kept until the partitions are made, since
        // they are created from the same words.
        CELL_ARRAY *w = words(sql);
        std::vector<std::string> t = texts(w);
        // A second word that is neither col_type nor view means a table, so "create big table f"
        // and "create merge table m" reach 't' through "big" and "merge". A misspelt kind would
        // land there too, which is why a test of bad view statements passes 'v' itself.
        if (!handler)
            handler = t[0] == "drop"                       ? 'd'
                      : t.size() > 1 && t[1] == "col_type" ? 'c'
                      : t.size() > 1 && t[1] == "view"     ? 'v'
                                                           : 't';
        // The mark is taken before the handler registers anything; on failure, the registry is
        // rewound to it.
        unsigned int err = 0, pos_bck = GLOBAL_OBJECT_POS;
        void *obj = nullptr;
        if (handler == 'd') {
            char *name = f_drop_object(w, &err);
            obj = name;
            f_low_free_string(name);
        } else if (handler == 'c') {
            obj = f_create_col_type(w, QV_YES, &err);
        } else if (handler == 'v') {
            obj = f_create_view(w, &err);
        } else {
            TABLE *table = f_create_table(w, 1, &err, nullptr);
            obj = table;
            if (table && !err) {
                // The table's partitions are created from the same statement, each given its own
                // table record. The loop stops at the first error, and since err is shared, a
                // failed partition also undoes its parent.
                MY_ARRAY *parts = f_get_child_partition_tables(table, nullptr);
                for (int i = 0; i < parts->len && !err; i++)
                    f_create_table(w, 1, &err, &GLOBAL_TABLE_LIST[parts->ints[i]]);
                f_my_array_drop(parts);
            }
        }
        f_cell_array_drop(w);
        if (err) f_drop_last_object(pos_bck);
        // The caller's pointer is null after a failure, even if the handler returned an object
        // before a partition failed.
        if (pobj) *pobj = err ? nullptr : obj;
        return err;
    }
    // An ASSERT in a helper ends only the helper: the test goes on after a failed set-up
    // statement, with the failure recorded.
    void ok(const std::string &sql) { ASSERT_EQ(run(sql), 0u) << sql; }

    static std::vector<std::string> texts(CELL_ARRAY *w)
    {
        std::vector<std::string> out;
        CELL cell;
        // One cell serves the whole loop; each word is copied into a std::string before the next
        // read reuses it.
        f_cell_init_o(&cell, QV_YES, QV_NO);
        for (unsigned int i = 0; i < w->pcell_len_arr->small_val_pos; i++) {
            f_cell_array_get_o(&cell, w, i);
            out.push_back(cell.str);
        }
        f_cell_drop_o(&cell);
        return out;
    }
    // Takes over the words and drops them, unlike texts, so the caller must not use w afterwards.
    static std::string joined(CELL_ARRAY *w)
    {
        std::string s;
        for (const std::string &x : texts(w)) s += (s.empty() ? "" : " ") + x;
        f_cell_array_drop(w);
        return s;
    }

    // The lookups give null for an unknown name, which is how the tests check that an object is
    // gone or was not made.
    static COL_TYPE *col_type(const char *name) { return f_get_col_type_by_name(name); }
    static TABLE *table(const char *name) { return f_get_table_by_name(name); }
    static VIEW *view(const char *name) { return f_get_view_by_name(name); }
    static std::string column(TABLE *t, unsigned int c)
    {
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_NO);
        f_cell_array_get_o(&cell, t->pcol_pos_to_col_name, c);
        // The text is copied before the cell that holds it is dropped.
        std::string s = cell.str;
        f_cell_drop_o(&cell);
        return s;
    }
    // Table positions in the order of the from clause, so comparing the result also checks the
    // order.
    static std::vector<unsigned int> view_tables(VIEW *v)
    {
        std::vector<unsigned int> out;
        for (unsigned int i = 0; i < v->ptab_pos_in_view_to_tab_pos->small_val_pos; i++)
            out.push_back(f_array_get(v->ptab_pos_in_view_to_tab_pos, i));
        return out;
    }
    static std::vector<unsigned int> pairs(ARRAY *a)
    {
        std::vector<unsigned int> out;
        for (unsigned int i = 0; i < a->small_val_pos; i++) out.push_back(f_array_get(a, i));
        return out;
    }
    // appends raw lines to a table column by column, as an insert would
    static void put_lines(TABLE *t, const std::vector<std::vector<std::string>> &rows)
    {
        // Each row needs at least col_count strings, in column order, such as {"a", "x", "1"} for
        // a table of three columns.
        for (const auto &row : rows) {
            for (unsigned int c = 0; c < t->col_count; c++) {
                CELL cell;
                f_cell_init_o(&cell, QV_YES, QV_YES);
                f_cell_array_get_o_from_str(&cell, row[c].c_str(), (unsigned int)row[c].size());
                COL_TYPE *ct = t->pcol_type_list[c];
                // A larger count after f_ind_index means the value was new. Only then is its text
                // stored under its ival: a second "a" in a column gets the ival of the first and
                // adds no text.
                unsigned int before = ct->pind_val_to_ival->lval_count;
                unsigned int ival = f_ind_index(&cell, ct->pind_val_to_ival, 0, 0);
                if (ct->pind_val_to_ival->lval_count > before && ct->pival_to_val)
                    f_cell_array_put_string(ct->pival_to_val, ival, row[c].c_str());
                f_array_put(t->piline_to_ival_list[c], ival);
                f_cell_drop_o(&cell);
            }
            // Counted once per row, after its columns have their ival at the new line.
            t->line_count++;
        }
    }
    std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        // Buffered messages are written out before the file is read from its start.
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        char buf[4096];
        while (fgets(buf, sizeof(buf), LOG_FILE)) lines.push_back(buf);
        // Back to the end, so later messages are added after the existing ones; C also requires a
        // reposition between reading and writing the same stream.
        fseek(LOG_FILE, 0, SEEK_END);
        return lines;
    }
    // Searches line by line, so a text that spans two lines is not found. The whole log is read
    // again at each call.
    bool logged(const std::string &text)
    {
        for (const std::string &l : log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    FILE *saved_log_ = nullptr;
};
