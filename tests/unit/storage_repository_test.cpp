// The repository save, backup and load: a catalog with data is saved into a
// private directory, the process state is released and loaded back, and every
// slot, object and stored value must come back; failed, refused, interrupted
// and corrupted saves must leave a repository that loads whole or not at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "qv_files.h"
#include "catalog_test_env.h"

namespace fs = std::filesystem;

namespace
{

// Builds a small catalog in a private directory, saves it, and checks what a load, a backup, a
// failed save or a damaged file leaves behind. The Repository fixture swaps the process-wide
// directories, sizes and storage lists for its own and puts them back at the end. A typical test
// fills tables with build_fixture, takes a fingerprint of the state as text, calls f_save_all and
// reload, and compares a second fingerprint with the first. A reload frees the whole catalog
// first, so pointers to tables, views or arrays have to be looked up again after it. Tests about
// damage or interruption work on the files in INT between the save and the load.
std::string slurp(const fs::path &p)
{
    return qv_slurp(p.string());
}

// Replaces the whole content. The stream is closed on return, so the next step already finds the
// bytes in the file.
void spit(const fs::path &p, const std::string &content)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Empty fields are kept: "a::b" gives three fields and an empty string gives one empty field.
// Callers may therefore read element 0 without a check.
std::vector<std::string> split_fields(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The inverse of split_fields for the same separator, which lets a test change one field and write
// the record back otherwise unaltered.
std::string join_fields(const std::vector<std::string> &v, char sep)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? std::string(1, sep) : "") + v[i];
    return s;
}

// every file of a directory with its content
std::map<std::string, std::string> dir_content(const fs::path &dir)
{
    // Keys are bare file names in sorted order, so two snapshots compare with == whatever order
    // the directory is read in.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out[e.path().filename().string()] = slurp(e.path());
    return out;
}

// Gives each test its own repository directory and its own storage lists on top of the catalog
// that CatalogTest provides. The globals of the process are kept in the saved_ members meanwhile.
// State is compared through the static text functions, which read the globals directly.
class Repository : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        // The process id separates test processes running side by side, the counter separates the
        // tests within one process.
        root_ = fs::temp_directory_path() /
                ("qv_repo_" + std::to_string(getpid()) + "_" + std::to_string(++seq_));
        for (const char *d : {"INT", "TMP", "MAX_PERF", "BACKUP"}) fs::create_directories(root_ / d);
        int_dir_ = (root_ / "INT").string();
        tmp_dir_ = (root_ / "TMP").string();
        mp_dir_ = (root_ / "MAX_PERF").string();
        saved_dirs_[0] = INTERNAL_FILES_DIR;
        saved_dirs_[1] = TMP_FILES_DIR;
        saved_dirs_[2] = MAX_PERF_FILES_DIR;
        // These globals point into the strings of the fixture, so int_dir_, tmp_dir_ and mp_dir_
        // must not be reassigned while a test runs.
        INTERNAL_FILES_DIR = &int_dir_[0];
        TMP_FILES_DIR = &tmp_dir_[0];
        MAX_PERF_FILES_DIR = &mp_dir_[0];
        saved_sizes_ = {ARRAY_BLOCK_SIZE_SMALL, ARRAY_BLOCK_SIZE_BIG};
        saved_increment_ = CELL_BLOCK_INCREMENT_SIZE;
        // Small sizes make a few hundred rows cross block limits: 350 sales rows end at position
        // 360 and so need four big blocks of 100 values.
        ARRAY_BLOCK_SIZE_SMALL = 10;
        ARRAY_BLOCK_SIZE_BIG = 100;
        CELL_BLOCK_INCREMENT_SIZE = 1 << 14;
        STORAGE_FORMAT_VERSION = 5;
        FILE_BLOCK_SIZE = 10000000;
        // fresh_storage overwrites these pointers without freeing what they name, so the lists
        // from before the test have to be remembered first.
        saved_lists_ = {GLOBAL_ARRAY_LIST, THREAD_BLOCK_LIST, GLOBAL_CELL_ARRAY_LIST, GLOBAL_INDEX_LIST};
        saved_marks_ = {GLOBAL_ARRAY_POS, GLOBAL_CELL_ARRAY_POS, GLOBAL_INDEX_POS};
        saved_store_ = {CELL_BLOCK_LIST, CELL_BLOCK_TO_RECYCLE_LIST};
        saved_dirty_ = DIRTY_ARRAY_POS_LIST;
        // Comes last because the lists and the cell store are created with the sizes set above.
        fresh_storage();
    }

    void TearDown() override
    {
        // Has to run while the globals still name the lists of this test. After the saved pointers
        // are put back it would free the outer lists instead.
        release_all();
        CatalogTest::TearDown();
        // The casts follow the order in which SetUp filled saved_lists_; a change in one place
        // needs the same change in the other.
        std::tie(GLOBAL_ARRAY_LIST, THREAD_BLOCK_LIST, GLOBAL_CELL_ARRAY_LIST, GLOBAL_INDEX_LIST) =
            std::make_tuple((ARRAY *)saved_lists_[0], (THREAD_BLOCK *)saved_lists_[1],
                            (CELL_ARRAY *)saved_lists_[2], (INDEX *)saved_lists_[3]);
        GLOBAL_ARRAY_POS = saved_marks_[0];
        GLOBAL_CELL_ARRAY_POS = saved_marks_[1];
        GLOBAL_INDEX_POS = saved_marks_[2];
        CELL_BLOCK_LIST = saved_store_[0];
        CELL_BLOCK_TO_RECYCLE_LIST = saved_store_[1];
        DIRTY_ARRAY_POS_LIST = saved_dirty_;
        INTERNAL_FILES_DIR = saved_dirs_[0];
        TMP_FILES_DIR = saved_dirs_[1];
        MAX_PERF_FILES_DIR = saved_dirs_[2];
        ARRAY_BLOCK_SIZE_SMALL = saved_sizes_[0];
        ARRAY_BLOCK_SIZE_BIG = saved_sizes_[1];
        CELL_BLOCK_INCREMENT_SIZE = saved_increment_;
        std::error_code ec;
        // The error_code form does not throw, so a directory that can't be removed does not end
        // the test program.
        fs::remove_all(root_, ec);
    }

    // new, empty storage lists and cell store, as a start-up makes them
    void fresh_storage()
    {
        // The old pointer is forgotten, not freed. Call this only after release_all, or after the
        // pointers were saved as SetUp does.
        GLOBAL_ARRAY_LIST = NULL;
        THREAD_BLOCK_LIST = NULL;
        f_array_init_list();
        f_cell_array_init_list();
        f_ind_init_list();
        CELL_BLOCK_LIST = NULL;
        f_mem_init_cell_store();
        f_free_object_lists();
        f_init_object_lists();
        // This list is itself an ARRAY, so it is made once the array structures exist; release_all
        // drops it before it frees them.
        DIRTY_ARRAY_POS_LIST = f_array_init(NULL, "DIRTY_ARRAY_POS_LIST", "", QV_YES, QV_YES);
    }

    // every object and structure released, no repository file touched
    void release_all()
    {
        // Raised for the whole release and lowered at the end, because the same process goes on to
        // load or build another catalog.
        SHUTDOWN_IN_PROGRESS = QV_YES;
        // The kinds go from dependent to depended on: a view reads tables, and a table points to
        // its col_types through pcol_type_list. Slots hold mixed kinds, so the list is walked once
        // per kind.
        for (unsigned int kind : {OBJ_VIEW, OBJ_REL_MATRIX, OBJ_TURBO, OBJ_TABLE, OBJ_COL_TYPE})
            for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
                if (GLOBAL_OBJECT_TYPE_LIST[pos] != kind) continue;
                if (kind == OBJ_VIEW) f_drop_view(&GLOBAL_VIEW_LIST[pos]);
                if (kind == OBJ_REL_MATRIX) f_drop_rel_matrix(&GLOBAL_REL_MATRIX_LIST[pos]);
                if (kind == OBJ_TURBO) f_drop_turbo(&GLOBAL_TURBO_LIST[pos]);
                if (kind == OBJ_TABLE) f_drop_table(&GLOBAL_TABLE_LIST[pos]);
                // A col_type is marked free by hand before its release, and one that is free
                // already is passed over so that it isn't released twice.
                if (kind == OBJ_COL_TYPE && GLOBAL_COL_TYPE_LIST[pos].status != QV_STATUS_FREE) {
                    GLOBAL_COL_TYPE_LIST[pos].status = QV_STATUS_FREE;
                    cat_release_col_type(&GLOBAL_COL_TYPE_LIST[pos]);
                }
            }
        // Goes from outer to inner structures: an INDEX refers to a CELL_ARRAY (pcref_to_nval),
        // and a CELL_ARRAY refers to its length and address ARRAYs.
        for (unsigned int i = 0; i < GLOBAL_INDEX_POS; i++) f_ind_drop(&GLOBAL_INDEX_LIST[i]);
        for (unsigned int i = 0; i < GLOBAL_CELL_ARRAY_POS; i++)
            f_cell_array_drop(&GLOBAL_CELL_ARRAY_LIST[i]);
        f_array_drop(DIRTY_ARRAY_POS_LIST);
        DIRTY_ARRAY_POS_LIST = NULL;
        f_array_free_list();
        f_cell_array_free_list();
        f_ind_free_list();
        f_mem_free_cell_store();
        SHUTDOWN_IN_PROGRESS = QV_NO;
    }

    // the start-up's part: the repository, then the data of every array
    unsigned int load()
    {
        // The descriptor brings the structures back, the loop then brings their values. The result
        // is the one of f_load_all, so QV_NO means that no descriptor was there.
        unsigned int r = f_load_all(QV_YES);
        for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++)
            if (GLOBAL_ARRAY_LIST[i].is_drop != QV_YES) f_array_load_data(&GLOBAL_ARRAY_LIST[i]);
        return r;
    }

    // Stands for a restart within one process. TABLE, VIEW, ARRAY and INDEX pointers taken before
    // the call are stale afterwards; numbers and strings copied from them stay usable.
    unsigned int reload()
    {
        release_all();
        fresh_storage();
        return load();
    }

    // a star with texts (one holding ':' and ';'), numbers, nulls, a merge
    // table, a big table whose columns keep one block in memory, and a view
    void build_fixture(unsigned int sales_lines = 350)
    {
        // The col_type comes first because the column declarations "shop shop" and "k shop" name
        // it. shops and sales then share one dictionary, so equal shops have equal ivals in both
        // tables.
        ok("create col_type shop as text");
        ok("create merge table shops ( shop shop , city text )");
        ok("create big table sales ( shop shop , amount number , note text )");
        ok("create table plain ( code text , qty number )");
        ok("create view v_sales as select * from sales , shops where sales.shop = shops.shop");
        put_rows(table("shops"), {{"s1", "paris"}, {"s2", ""}, {"s3", "a:b;c"}});
        // Sales use s1 to s4 while shops holds s1 to s3, so a quarter of the sales lines have no
        // matching shop.
        add_sales(0, sales_lines);
        put_rows(table("plain"), {{"x", "1.5"}, {"", "-2"}, {"y", ""}});
    }
    // appends lines column by column as an insert does: a new value gets the
    // next ival and its text or number in the col_type's store
    static void put_rows(TABLE *t, const std::vector<std::vector<std::string>> &rows)
    {
        for (const auto &row : rows) {
            for (unsigned int c = 0; c < t->col_count; c++) {
                COL_TYPE *ct = t->pcol_type_list[c];
                CELL cell;
                f_cell_init_o(&cell, QV_YES, QV_YES);
                f_cell_array_get_o_from_str(&cell, row[c].c_str(), (unsigned int)row[c].size());
                // f_ind_index finds or adds, and its return value doesn't say which. A higher
                // lval_count afterwards is what tells that the value is new and needs its text or
                // number stored.
                unsigned int before = ct->pind_val_to_ival->lval_count;
                unsigned int ival = f_ind_index(&cell, ct->pind_val_to_ival, 0, 0);
                f_cell_drop_o(&cell);
                if (ct->pind_val_to_ival->lval_count > before) {
                    // A number's empty text must not arrive here as a new value, since std::stof
                    // throws on an empty string.
                    if (ct->is_number == QV_YES)
                        f_array_put_float_at_line(ct->pival_to_float_val, ival, std::stof(row[c]));
                    else
                        f_cell_array_put_string(ct->pival_to_val, ival, row[c].c_str());
                }
                // The ival is appended for old and new values alike, which keeps each column's
                // array as long as the line count.
                f_array_put(t->piline_to_ival_list[c], ival);
            }
            // Raised once per row, after the last column, so the count never includes a
            // half-written line.
            t->line_count++;
        }
    }
    void add_sales(unsigned int from, unsigned int count)
    {
        std::vector<std::vector<std::string>> rows;
        for (unsigned int i = from; i < from + count; i++)
            rows.push_back({"s" + std::to_string(i % 4 + 1), std::to_string(i * 0.25),
                            i % 7 == 0 ? "" : "note " + std::to_string(i % 13)});
        put_rows(table("sales"), rows);
    }

    // every slot, object, counter and stored value, as text
    static std::string fingerprint()
    {
        // Writes a line per slot, so expect_same_state can point at the structure that differs.
        // Tables take several lines, one for each column.
        std::ostringstream o;
        for (unsigned int i = 0; i < GLOBAL_ARRAY_POS; i++) o << array_text(&GLOBAL_ARRAY_LIST[i]);
        for (unsigned int i = 0; i < GLOBAL_CELL_ARRAY_POS; i++)
            o << cell_array_text(&GLOBAL_CELL_ARRAY_LIST[i]);
        for (unsigned int i = 0; i < GLOBAL_INDEX_POS; i++) {
            INDEX *x = &GLOBAL_INDEX_LIST[i];
            // A dropped slot shows its flag and nothing more. It still takes a line, which checks
            // that free slots are free again after a load.
            o << "I" << i << ":" << x->is_drop;
            if (x->is_drop != QV_YES)
                o << ":" << x->name << ":" << x->option << ":" << x->lval_count << ":" << x->cref_count << ":"
                  << x->cref_u_path_count << ":" << x->pcref_to_nval->cell_array_pos;
            o << "\n";
        }
        // The prefix "cells:" is looked for by the compaction test, which leaves this line out of
        // its comparison.
        o << "cells:" << CELL_BLOCK_LIST_POS << ":" << CELL_STORE_POS << "\n";
        for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) o << object_text(pos);
        return o.str();
    }
    static std::string array_text(ARRAY *a)
    {
        std::ostringstream o;
        o << "A" << (a - GLOBAL_ARRAY_LIST) << ":" << a->is_drop;
        // Temporary arrays show just their flag; their values are not compared.
        if (a->is_drop == QV_YES || a->is_tmp == QV_YES) return o.str() + "\n";
        // first_block_in_tmp and the TMP file's name are left out on purpose of the comparison: a
        // save changes where blocks lie while the values stay the same.
        o << ":" << a->name << ":" << a->option << ":" << a->small_block << ":" << a->block_count << ":"
          << f_array_bit_len(a) << ":" << a->small_val_pos << ":" << a->big_val_pos << ":" << a->all_in_memory
          << ":";
        // The thread block is the reader's own cache for an array, needed by f_array_get2. It
        // belongs to this one array and is freed after the loop.
        THREAD_BLOCK *th = f_th_block_factory2(a);
        // small_val_pos is the number of values written, so the unused end of the last block isn't
        // read.
        for (unsigned int i = 0; i < a->small_val_pos; i++) {
            if (a->is_int_array == QV_YES)
                o << f_array_get2(a, i, th);
            else if (a->is_float_array == QV_YES)
                o << f_array_get_float(a, i);
            else if (a->is_pointer_array == QV_YES)
                o << f_array_get_cell_pos(a, i);
            else
                o << (int)f_array_get_char(a, i);
            o << ",";
        }
        f_th_block_free(th);
        return o.str() + "\n";
    }
    static std::string cell_array_text(CELL_ARRAY *c)
    {
        std::ostringstream o;
        o << "C" << (c - GLOBAL_CELL_ARRAY_LIST) << ":" << c->is_drop;
        if (c->is_drop == QV_YES) return o.str() + "\n";
        // The slots of the two inner arrays are printed too, so a cell array bound to the wrong
        // arrays after a load shows up even where the values look alike.
        o << ":" << c->name << ":" << c->option << ":" << c->size << ":" << c->cell_count << ":"
          << c->iline_max << ":" << c->pcell_len_arr->array_pos << ":" << c->pcell_address_arr->array_pos
          << ":";
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_NO);
        for (unsigned int i = 0; i < c->pcell_len_arr->small_val_pos; i++) {
            if (c->is_char_only == QV_YES) {
                f_cell_array_get_o(&cell, c, i);
                o << "'" << cell.str << "'";
            } else {
                CELL list;
                // Zeroed so that len is 0 and the loop below prints nothing unless the call fills
                // the list.
                memset(&list, 0, sizeof list);
                f_cell_array_get(&list, c, i);
                // The element width follows the array's flag: short lists are read through val_us,
                // others through val.
                for (unsigned int k = 0; k < list.len; k++)
                    o << (c->is_u_short_only == QV_YES ? (unsigned int)list.val_us[k] : list.val[k]) << " ";
            }
            o << ",";
        }
        f_cell_drop_o(&cell);
        return o.str() + "\n";
    }
    static std::string value_text(COL_TYPE *ct, unsigned int ival)
    {
        // std::to_string gives six decimals. That is enough here, since both sides of a comparison
        // are printed this way.
        if (ct->is_number == QV_YES) return std::to_string(f_array_get_float(ct->pival_to_float_val, ival));
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_NO);
        f_cell_array_get_o(&cell, ct->pival_to_val, ival);
        std::string s = cell.str;
        f_cell_drop_o(&cell);
        return s;
    }
    // objects that a repository keeps (joins live only while a view is built)
    static unsigned int saved_kind(unsigned int pos)
    {
        // An object that isn't valid counts as a free slot, as do joins and turbos, which fall
        // under the default. Their details therefore never enter a fingerprint.
        switch (GLOBAL_OBJECT_TYPE_LIST[pos]) {
            case OBJ_COL_TYPE:
                return GLOBAL_COL_TYPE_LIST[pos].status == QV_STATUS_VALID ? OBJ_COL_TYPE : OBJ_FREE;
            case OBJ_TABLE:
                return GLOBAL_TABLE_LIST[pos].status == QV_STATUS_VALID ? OBJ_TABLE : OBJ_FREE;
            case OBJ_VIEW:
                return GLOBAL_VIEW_LIST[pos].status == QV_STATUS_VALID ? OBJ_VIEW : OBJ_FREE;
            case OBJ_REL_MATRIX:
                return GLOBAL_REL_MATRIX_LIST[pos].status == QV_STATUS_VALID ? OBJ_REL_MATRIX : OBJ_FREE;
            default:
                return OBJ_FREE;
        }
    }
    static std::string object_text(unsigned int pos)
    {
        std::ostringstream o;
        unsigned int kind = saved_kind(pos);
        o << "O" << pos << ":" << kind;
        if (kind == OBJ_COL_TYPE) {
            COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pos];
            o << ":" << ct->col_type_name << ":" << ct->is_number << ct->is_text << ct->is_sparse_text;
        } else if (kind == OBJ_TABLE) {
            TABLE *t = &GLOBAL_TABLE_LIST[pos];
            o << ":" << t->table_name << ":" << t->is_merge_table << t->is_big_table << t->is_big_online_table
              << ":" << t->line_count << ":" << t->line_count_after_last_refresh_dirty << ":"
              << t->permission_already_good << ":" << t->hide_parent_view_yn << ":" << t->col_count << "\n";
            for (unsigned int c = 0; c < t->col_count; c++) {
                ARRAY *col = t->piline_to_ival_list[c];
                THREAD_BLOCK *th = f_th_block_factory2(col);
                o << "  " << column(t, c) << " " << t->pcol_type_list[c]->col_type_pos << ":";
                // Lines start at IVAL_FIRST, so 250 rows give a line_count of 260. Each ival is
                // turned into its value, which checks the column and the dictionary behind it
                // together.
                for (unsigned int l = IVAL_FIRST; l < t->line_count; l++)
                    o << value_text(t->pcol_type_list[c], f_array_get2(col, l, th)) << "|";
                f_th_block_free(th);
                o << "\n";
            }
        } else if (kind == OBJ_VIEW) {
            VIEW *v = &GLOBAL_VIEW_LIST[pos];
            o << ":" << v->view_name << ":" << v->is_dirty << ":" << v->join_count << ":" << v->rel_matrix_pos
              << ":" << v->refresh_online_count << ":" << v->max_perf_refresh_online_count << ":"
              << v->is_partial_view << ":" << v->big_table_first_iline << ":" << v->is_max_perf_dirty;
        } else if (kind == OBJ_REL_MATRIX) {
            REL_MATRIX *rm = &GLOBAL_REL_MATRIX_LIST[pos];
            o << ":" << rm->rel_matrix_name << ":" << rm->view_pos << ":" << rm->table_count;
        }
        return o.str() + "\n";
    }

  public:
    // The members from here on are public because the cases of RefusedSavesWriteNothing reach them
    // through a Repository pointer, which protected access from a derived test class does not
    // allow.
    fs::path int_path(const std::string &name) const { return root_ / "INT" / name; }
    std::vector<std::string> desc_lines() const
    {
        std::vector<std::string> lines = split_fields(slurp(int_path("_DESC")), '\n');
        // The descriptor ends with a newline, so the split yields an empty last piece. It is
        // removed here, and write_desc adds the newline again.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    void write_desc(const std::vector<std::string> &lines)
    {
        spit(int_path("_DESC"), join_fields(lines, '\n') + "\n");
    }
    // the first record of a kind whose name field is `name` ("" for any)
    size_t record(const std::vector<std::string> &lines, const std::string &kind,
                  const std::string &name = "") const
    {
        for (size_t i = 0; i < lines.size(); i++) {
            std::vector<std::string> f = split_fields(lines[i], ':');
            if (f[0] == kind && (name.empty() || f[1] == name)) return i;
        }
        // The index 0 returned here is just a way to go on: the failure is recorded, and the
        // caller continues with the first line of the descriptor.
        ADD_FAILURE() << "no " << kind << " record " << name;
        return 0;
    }
    std::vector<std::string> names_with(const std::string &suffix) const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(root_ / "INT")) {
            std::string n = e.path().filename().string();
            // The length check comes first, because the subtraction would wrap around for a name
            // shorter than the suffix.
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(n);
        }
        return out;
    }

    // two states line by line: the first difference is what a failure shows
    static void expect_same_state(const std::string &got, const std::string &want,
                                  const std::string &what = "")
    {
        std::vector<std::string> g = split_fields(got, '\n'), w = split_fields(want, '\n');
        for (size_t i = 0; i < std::max(g.size(), w.size()); i++) {
            std::string gl = i < g.size() ? g[i] : "<none>", wl = i < w.size() ? w[i] : "<none>";
            if (gl != wl) {
                // Array lines hold all their values and can be very long, hence the cut to 300
                // characters. Reporting ends at the first difference, since later ones often
                // follow from it.
                ADD_FAILURE() << what << " state differs at line " << i << "\n got: " << gl.substr(0, 300)
                              << "\nwant: " << wl.substr(0, 300);
                return;
            }
        }
    }

    fs::path root_;
    std::string int_dir_, tmp_dir_, mp_dir_;
    // Shared by the tests of the process and never reset, so no two tests get the same root_.
    static inline int seq_ = 0;

  private:
    char *saved_dirs_[3] = {};
    std::array<unsigned int, 2> saved_sizes_{};
    long saved_increment_ = 0;
    // Four pointer types kept as void pointers: arrays, thread blocks, cell arrays, indexes, in
    // this order.
    std::array<void *, 4> saved_lists_{};
    std::array<unsigned int, 3> saved_marks_{};
    std::array<char **, 2> saved_store_{};
    ARRAY *saved_dirty_ = nullptr;
};

} // namespace

TEST_F(Repository, LoadBringsBackEverySlotObjectAndValue)
{
    build_fixture();
    // Guards the premise of the test: with a single block per column or a single cell block, the
    // load of the later ones would go unchecked.
    ASSERT_GT(table("sales")->piline_to_ival_list[0]->block_count, 3u) << "several blocks per big column";
    ASSERT_GT(CELL_BLOCK_LIST_POS, 1u) << "several cell blocks";
    std::string before = fingerprint();
    ASSERT_EQ(f_save_all(), QV_YES);
    std::string first_desc = slurp(int_path("_DESC"));

    ASSERT_EQ(reload(), QV_YES);
    expect_same_state(fingerprint(), before);
    // The column is read block by block after the load, so the fingerprint compared above also
    // went through the data file.
    EXPECT_EQ(table("sales")->piline_to_ival_list[0]->all_in_memory, QV_NO);

    // a save right after the load writes the same descriptor again
    ASSERT_EQ(f_save_all(), QV_YES);
    // Equal bytes show that the load lost nothing the descriptor records and that slots and
    // positions were not renumbered.
    EXPECT_EQ(slurp(int_path("_DESC")), first_desc);
    EXPECT_FALSE(fs::exists(int_path("save.lock")));
}

TEST_F(Repository, NoDescriptorIsANewRepository)
{
    // Calls f_load_all directly on the empty storage made by SetUp. QV_NO is the normal answer for
    // an empty directory, not an error.
    EXPECT_EQ(f_load_all(QV_YES), QV_NO);
    EXPECT_EQ(GLOBAL_OBJECT_POS, 0u);
    EXPECT_EQ(GLOBAL_ARRAY_POS, 0u);
}

TEST_F(Repository, DescriptorHoldsItsRecordsInOrder)
{
    build_fixture(250);
    ok("drop table plain"); // leaves free slots and positions below the marks
    ok("create table later ( k shop )");
    ASSERT_EQ(f_save_all(), QV_YES);
    std::vector<std::string> lines = desc_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "STORAGE_FORMAT_VERSION:5");
    EXPECT_EQ(lines[1], "GLOBAL_POS:" + std::to_string(GLOBAL_ARRAY_POS) + ":" +
                            std::to_string(GLOBAL_CELL_ARRAY_POS) + ":" + std::to_string(GLOBAL_INDEX_POS) +
                            ":" + std::to_string(GLOBAL_OBJECT_POS));

    // kinds by stage, slots and positions ascending within their stage
    const std::vector<std::vector<std::string>> stages = {
        {"ARRAY"},
        {"CELL_STORE"},
        {"CELL_ARRAY"},
        {"INDEX"},
        {"COL_TYPE", "TABLE", "VIEW", "REL_MATRIX", "TURBO"}};
    size_t stage = 0;
    long last = -1;
    unsigned int cell_stores = 0;
    for (size_t i = 2; i < lines.size(); i++) {
        std::vector<std::string> f = split_fields(lines[i], ':');
        // The stage moves forward and never back. A record of an earlier stage that comes late
        // therefore runs through the remaining stages and fails the assertion below.
        while (stage < stages.size() &&
               std::find(stages[stage].begin(), stages[stage].end(), f[0]) == stages[stage].end()) {
            stage++;
            // Slots count anew in each stage, so the ascending check starts over.
            last = -1;
        }
        ASSERT_LT(stage, stages.size()) << "record out of order: " << lines[i];
        // There is one cell store for the process, so its record has no slot to compare.
        if (f[0] == "CELL_STORE") {
            cell_stores++;
            continue;
        }
        long slot = std::stol(f[2]);
        // The comparison is strict, so a slot recorded twice fails as well. Gaps are allowed,
        // since dropped structures leave them.
        EXPECT_GT(slot, last) << lines[i];
        last = slot;
    }
    EXPECT_EQ(cell_stores, 1u);

    // an array record and its data file: every block whole, whatever the fill
    ARRAY *amount = table("sales")->piline_to_ival_list[1];
    std::vector<std::string> a = split_fields(lines[record(lines, "ARRAY", "sales.amount")], ':');
    // The 250 rows end at position 260, which is where the last two fields come from.
    EXPECT_EQ(
        a, (std::vector<std::string>{"ARRAY", "sales.amount", std::to_string(amount->array_pos), "8888",
                                     std::to_string(amount->block_count), "SEQUENTIAL;", "0", "260", "260"}));
    char file[64];
    snprintf(file, sizeof file, "%04u_sales.amount.arr", amount->array_pos);
    // Values take 4 bytes and blocks are written whole: 260 values fill three blocks of 100, so
    // the file has 1200 bytes and not 1040.
    EXPECT_EQ(fs::file_size(int_path(file)), (uintmax_t)amount->block_count * 100 * 4);

    // cell blocks: one whole file per block
    std::vector<std::string> cs = split_fields(lines[record(lines, "CELL_STORE")], ':');
    EXPECT_EQ(cs[1], std::to_string(CELL_BLOCK_LIST_POS));
    for (unsigned int k = 0; k < CELL_BLOCK_LIST_POS; k++) {
        snprintf(file, sizeof file, "CELL_BLOCK_%04u.cell", k);
        EXPECT_EQ(fs::file_size(int_path(file)), (uintmax_t)(1 << 14)) << file;
    }

    // a table: its columns' arrays and col_types, then the propagation lists
    TABLE *sales = table("sales");
    std::vector<std::string> t = split_fields(lines[record(lines, "TABLE", "sales")], ':');
    // The size grows by two for each column. With three columns the arrays stand at fields 12 to
    // 14 and the col_types at 16 to 18; another column count moves the second group.
    ASSERT_EQ(t.size(), 17u + 2 * 3);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.begin() + 11),
              (std::vector<std::string>{std::to_string(sales->tab_pos), "8888", "7777", "8888", "260", "10",
                                        "7777", "n", "3"}));
    for (unsigned int c = 0; c < 3; c++) {
        EXPECT_EQ(t[12 + c], std::to_string(sales->piline_to_ival_list[c]->array_pos));
        EXPECT_EQ(t[16 + c], std::to_string(sales->pcol_type_list[c]->col_type_pos));
    }
    // a view: one placeholder per join
    VIEW *v = view("v_sales");
    std::vector<std::string> vf = split_fields(lines[record(lines, "VIEW", "v_sales")], ':');
    ASSERT_EQ(v->join_count, 1u);
    // With one join the placeholder is field 6 and the rel_matrix position field 8. Each further
    // join would push the later fields back by one.
    ASSERT_EQ(vf.size(), 13u + v->join_count);
    EXPECT_EQ(vf[6], "_");
    EXPECT_EQ(vf[8], std::to_string(v->rel_matrix_pos));
}

TEST_F(Repository, SaveFoldsTmpBlocksIntoTheDataFile)
{
    build_fixture(120);
    ARRAY *note = table("sales")->piline_to_ival_list[2];
    // Before the first save the blocks lie in the TMP file from block 0 on, which is what the save
    // has to move.
    ASSERT_EQ(note->first_block_in_tmp, 0);
    // Copied as a string, because the array gets another TMP file once blocks are added after the
    // save.
    std::string tmp = note->tmp_file_name;
    ASSERT_GT(fs::file_size(tmp), 0u);
    std::string before = fingerprint();

    ASSERT_EQ(f_save_all(), QV_YES);
    // After the save just the last block still counts as in TMP; for 130 values in two blocks that
    // is block 1.
    EXPECT_EQ(note->first_block_in_tmp, (int)note->block_count - 1);
    EXPECT_EQ(fs::file_size(tmp), 0u);
    expect_same_state(fingerprint(), before, "blocks read from the data file:");

    // blocks added after the save go to a new TMP file and reach the data file at the next save
    add_sales(120, 300);
    // Now 420 rows: the next save has to join the blocks already in the data file with those
    // written to TMP since.
    std::string grown = fingerprint();
    ASSERT_EQ(f_save_all(), QV_YES);
    ASSERT_EQ(reload(), QV_YES);
    expect_same_state(fingerprint(), grown);
}

// Readers of a big column load its blocks from the TMP or the data file while a
// save moves the TMP blocks into the data file and empties the TMP file.
TEST_F(Repository, ReadersKeepTheirValuesWhileASaveFoldsTmpBlocks)
{
    build_fixture(600);
    ARRAY *amount = table("sales")->piline_to_ival_list[1];
    std::vector<unsigned int> expected;
    THREAD_BLOCK *own = f_th_block_factory2(amount);
    // The expected values are read before the threads start, from positions that later appends
    // don't change.
    for (unsigned int l = 0; l < amount->small_val_pos; l++) expected.push_back(f_array_get2(amount, l, own));
    f_th_block_free(own);
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> wrong{0}, reads{0};
    auto reader = [&] {
        while (!stop) {
            // A step of 100 is the block size, so each read lands in another block: 0, 100 and so
            // on to 600.
            for (unsigned int l = 0; l < expected.size(); l += 100) {
                THREAD_BLOCK *th = f_th_block_factory2(amount); // a fresh cache loads the block from its file
                wrong += f_array_get2(amount, l, th) != expected[l];
                f_th_block_free(th);
                reads++;
            }
        }
    };
    std::thread r1(reader), r2(reader);
    // Saves and appends alternate on this thread while both readers run, so each round has new TMP
    // blocks to move.
    for (unsigned int round = 0; round < 8; round++) {
        EXPECT_EQ(f_save_all(), QV_YES);
        add_sales(600 + round * 300, 300); // new blocks spill to a new TMP file
    }
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    r1.join();
    r2.join();
    // Zero wrong values would mean nothing if the readers never got to run.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
}

// The save compacts the cell store before its snapshot only once no select
// reads a cell, and keeps new selects out while the cells move.
TEST_F(Repository, SaveCompactsTheCellStoreOnlyWhenNoSelectRuns)
{
    build_fixture();
    // Both settings are process-wide. They are put back before the assertions that can end the
    // test.
    const unsigned int saved_background = BACKGROUND_MODE;
    const unsigned int saved_max_gb = MEMORY_MAX_GB;
    BACKGROUND_MODE = QV_NO;
    MEMORY_MAX_GB = 0; // a store of any size is compacted
    // the cells' positions change, nothing else does
    auto without_positions = [](const std::string &fp) {
        std::string out;
        for (const std::string &line : split_fields(fp, '\n'))
            if (line.find(":POINTER_ARRAY;:") == std::string::npos && line.rfind("cells:", 0) != 0)
                out += line + "\n";
        return out;
    };
    std::string before = fingerprint();
    unsigned int saved = QV_NO;
    // The helper returns its own verdict on the waiting, so the save's result comes out through
    // the captured variable.
    EXPECT_EQ(qv_waits_for_running_select([&] { saved = f_save_all(); }), "");
    BACKGROUND_MODE = saved_background;
    MEMORY_MAX_GB = saved_max_gb;
    EXPECT_EQ(saved, QV_YES);
    // Without this check a save that compacted nothing would pass the comparisons that follow.
    EXPECT_NE(fingerprint(), before) << "the save compacted the cell store";
    expect_same_state(without_positions(fingerprint()), without_positions(before),
                      "after the compacting save:");
    ASSERT_EQ(reload(), QV_YES);
    expect_same_state(without_positions(fingerprint()), without_positions(before), "after the load:");
}

TEST_F(Repository, FailedSaveKeepsThePreviousRepository)
{
    build_fixture(120);
    ASSERT_EQ(f_save_all(), QV_YES);
    std::map<std::string, std::string> saved = dir_content(root_ / "INT");
    ARRAY *note = table("sales")->piline_to_ival_list[2];

    // New rows and a new table give the failing save something to write, and give the later
    // successful save a state that differs from the first.
    add_sales(120, 200);
    ok("create table more ( k shop )");
    int first_in_tmp = note->first_block_in_tmp;
    std::string state_b = fingerprint();
    // a directory where the save wants to write one data file
    std::string blocker = names_with(".arr").front() + ".saving";
    fs::create_directory(int_path(blocker));
    EXPECT_EQ(f_save_all(), QV_NO);
    // Removed before the comparison, which would otherwise count it as a file left by the save.
    fs::remove(int_path(blocker));

    EXPECT_EQ(dir_content(root_ / "INT"), saved) << "no file of the last repository changed, none added";
    EXPECT_EQ(note->first_block_in_tmp, first_in_tmp) << "TMP blocks stay where readers find them";
    EXPECT_TRUE(logged("fwrite problem") || logged("can't be opened"));

    // The same process saves again at once, which shows that the failed attempt left no lock and
    // no half-moved blocks behind.
    ASSERT_EQ(f_save_all(), QV_YES);
    ASSERT_EQ(reload(), QV_YES);
    expect_same_state(fingerprint(), state_b);
}

TEST_F(Repository, RefusedSavesWriteNothing)
{
    build_fixture(20);
    ASSERT_EQ(f_save_all(), QV_YES);
    // Each case names itself, runs one save that has to answer QV_NO, and gives the log text that
    // explains the refusal.
    const struct {
        const char *name;
        std::function<unsigned int(Repository *)> run;
        const char *logged;
    } cases[] = {
        {"a save while save.lock is there",
         [](Repository *t) {
             // A lock with foreign content shows two things: the save stops, and it neither
             // rewrites nor removes a lock it didn't make.
             spit(t->int_path("save.lock"), "saving INT: elsewhere\n");
             unsigned int r = f_save_all();
             EXPECT_EQ(slurp(t->int_path("save.lock")), "saving INT: elsewhere\n")
                 << "the lock is left alone";
             // Taken away again, since the cases that follow must be refused for their own reason.
             fs::remove(t->int_path("save.lock"));
             return r;
         },
         "save.lock already here"},
        {"a backup into the live repository",
         [](Repository *t) { return f_save(t->int_dir_.c_str(), QV_NO); }, "backup refused"},
        {"a backup into the image directory", [](Repository *t) { return f_save(t->mp_dir_.c_str(), QV_NO); },
         "backup refused"},
        {"a backup into a directory that holds a repository",
         [](Repository *t) {
             fs::create_directories(t->root_ / "HELD");
             // One file that looks like repository data is enough for a refusal; the directory
             // needs no descriptor.
             spit((t->root_ / "HELD" / "0001_x.arr").string(), "another repository's data\n");
             unsigned int r = f_save((t->root_ / "HELD").string().c_str(), QV_NO);
             EXPECT_EQ(dir_content(t->root_ / "HELD").size(), 1u) << "nothing is added or removed there";
             return r;
         },
         "already holds repository files"},
        {"a backup into a directory that cannot be made",
         [](Repository *t) {
             // No directory can be created below a plain file, whatever the rights of the user
             // running the test.
             spit((t->root_ / "plain_file").string(), "x\n");
             return f_save((t->root_ / "plain_file" / "sub").string().c_str(), QV_NO);
         },
         "directory can't be made"},
        {"a backup without a directory", [](Repository *) { return f_save("", QV_NO); },
         "no directory given"},
    };
    for (const auto &c : cases) {
        // Taken anew for each case, so a refusal is measured against the files as they were just
        // before it.
        std::map<std::string, std::string> saved = dir_content(root_ / "INT");
        add_sales(1000, 5); // something new that a save would write
        EXPECT_EQ(c.run(this), QV_NO) << c.name;
        EXPECT_EQ(dir_content(root_ / "INT"), saved) << c.name;
        EXPECT_TRUE(logged(c.logged)) << c.name;
    }
}

TEST_F(Repository, DroppedArraysLeaveAtTheNextSave)
{
    build_fixture(20);
    ASSERT_EQ(f_save_all(), QV_YES);
    TABLE *plain = table("plain");
    std::vector<unsigned int> slots;
    // The slots are copied now, because the table and its column list can't be read after the
    // drop.
    for (unsigned int c = 0; c < plain->col_count; c++)
        slots.push_back(plain->piline_to_ival_list[c]->array_pos);
    size_t files_before = names_with(".arr").size();
    ok("drop table plain");
    ASSERT_GE(DIRTY_ARRAY_POS_LIST->small_val_pos, slots.size()) << "their drop waits for the save";
    // The arrays stay in their slots until the save, so is_drop is still QV_NO although the table
    // is gone.
    for (unsigned int s : slots) EXPECT_EQ(GLOBAL_ARRAY_LIST[s].is_drop, QV_NO);
    unsigned int waiting = DIRTY_ARRAY_POS_LIST->small_val_pos;

    ASSERT_EQ(f_save_all(), QV_YES);
    EXPECT_EQ(DIRTY_ARRAY_POS_LIST->small_val_pos, 0u);
    // Exactly the waiting arrays lose their files, no more and no fewer. The count can exceed the
    // table's two columns, since other arrays may wait as well.
    EXPECT_EQ(names_with(".arr").size(), files_before - waiting);
    for (unsigned int s : slots) EXPECT_EQ(GLOBAL_ARRAY_LIST[s].is_drop, QV_YES);
    EXPECT_TRUE(logged("dirty arrays count : " + std::to_string(waiting)));

    ASSERT_EQ(reload(), QV_YES);
    for (unsigned int s : slots)
        EXPECT_EQ(GLOBAL_ARRAY_LIST[s].is_drop, QV_YES) << "slot " << s << " stays free";
}

TEST_F(Repository, FilesNoStructureOwnsAreRemovedAtSave)
{
    build_fixture(20);
    ASSERT_EQ(f_save_all(), QV_YES);
    // files a dropped structure could have left: a later one with the same slot
    // and name must not find them
    COL_TYPE *shop = col_type("shop");
    // Built from the slot and name of a living structure, which is the dangerous kind of leftover.
    // The other two belong to a slot and a cell block that aren't in use.
    char stale_text[64];
    snprintf(stale_text, sizeof stale_text, "%04u_%s.cell_array", shop->pival_to_val->cell_array_pos,
             shop->pival_to_val->name);
    std::map<std::string, std::string> stale = {
        {stale_text, "10;ghost\n"}, {"0999_gone.arr", "xxxx"}, {"CELL_BLOCK_0090.cell", "D"}};
    for (const auto &f : stale) spit(int_path(f.first), f.second);
    std::map<std::string, std::string> kept = dir_content(root_ / "INT");
    // The snapshot was taken with the stale files in place, so they are taken out again; what
    // remains must survive the save.
    for (const auto &f : stale) kept.erase(f.first);

    ASSERT_EQ(f_save_all(), QV_YES);
    for (const auto &f : stale) EXPECT_FALSE(fs::exists(int_path(f.first))) << f.first;
    for (const auto &f : kept) EXPECT_TRUE(fs::exists(int_path(f.first))) << f.first;
}

TEST_F(Repository, BackupIsACompleteRepository)
{
    build_fixture(150);
    ASSERT_EQ(f_save_all(), QV_YES);
    add_sales(150, 130); // TMP blocks the backup must include
    ok("drop table plain");
    std::map<std::string, std::string> saved = dir_content(root_ / "INT");
    // The waiting drops and the TMP position are noted, because a backup reads the live state and,
    // unlike f_save_all, must leave both as they are.
    unsigned int waiting = DIRTY_ARRAY_POS_LIST->small_val_pos;
    ARRAY *note = table("sales")->piline_to_ival_list[2];
    int first_in_tmp = note->first_block_in_tmp;
    std::string state = fingerprint();

    std::string backup = (root_ / "BACKUP").string();
    // The target exists but is empty, which a backup accepts.
    ASSERT_EQ(f_save(backup.c_str(), QV_NO), QV_YES);
    // The 130 new rows and the dropped table are in memory and not yet in INT, so a backup that
    // also saved the live repository would show here.
    EXPECT_EQ(dir_content(root_ / "INT"), saved) << "the live repository is not touched";
    EXPECT_EQ(DIRTY_ARRAY_POS_LIST->small_val_pos, waiting);
    EXPECT_EQ(note->first_block_in_tmp, first_in_tmp);
    EXPECT_FALSE(fs::exists(root_ / "BACKUP" / "save.lock"));
    EXPECT_FALSE(fs::exists(root_ / "BACKUP" / "_DESC.ready"));

    // once the dropped table's arrays are gone, a server started on a backup
    // finds exactly the state of the server that wrote it
    ASSERT_EQ(f_save_all(), QV_YES);
    // These rows are in no save, so they can come back from the backup alone.
    add_sales(280, 130);
    state = fingerprint();
    EXPECT_EQ(f_save(backup.c_str(), QV_NO), QV_NO) << "a backup never goes over another repository";
    // Emptied by removing it; f_save creates the directory itself.
    fs::remove_all(root_ / "BACKUP");
    ASSERT_EQ(f_save(backup.c_str(), QV_NO), QV_YES);
    fs::remove_all(root_ / "INT");
    // The backup takes the place of the live repository, so the usual reload proves that it stands
    // on its own.
    fs::rename(root_ / "BACKUP", root_ / "INT");
    ASSERT_EQ(reload(), QV_YES);
    expect_same_state(fingerprint(), state);
}

// A save killed at any moment leaves the repository of the last complete save
// or, once it committed, the new one; never a mix.
TEST_F(Repository, SaveKilledAnywhereLoadsOneWholeRepository)
{
    CELL_BLOCK_INCREMENT_SIZE = 1 << 22; // bigger blocks: a save that lasts a while
    // The cell store was made by SetUp with the small block size, so it is released and made again
    // for the new size to count.
    release_all();
    fresh_storage();
    build_fixture(3000);
    ASSERT_EQ(f_save_all(), QV_YES);
    std::string state_a = fingerprint();
    fs::path pristine = root_ / "PRISTINE";
    fs::copy(root_ / "INT", pristine);
    // Leads from state A to state B. It is run again at each step, so it has to give the same data
    // each time.
    auto change = [this] {
        add_sales(3000, 1500);
        ok("create table more ( k shop , t text )");
        put_rows(table("more"), {{"s1", "new"}, {"s9", "newer"}});
    };
    change();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(f_save_all(), QV_YES);
    // A full save of state B is timed, and the kills below are spread over that time.
    long save_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();

    unsigned int saw_a = 0;
    for (int step = 0; step <= 8; step++) {
        // back to the repository of state A, and state B in memory
        fs::remove_all(root_ / "INT");
        fs::copy(pristine, root_ / "INT");
        // Loading first returns memory to state A; change() then makes B in memory while INT still
        // holds A.
        ASSERT_EQ(reload(), QV_YES);
        change();
        std::string state_b = fingerprint();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child saves from its copy of the memory into the same directory. _exit skips the
        // destructors and the test framework's clean-up, which belong to the parent.
        if (child == 0) _exit(f_save_all() == QV_YES ? 0 : 1);
        // the save has begun once its lock file is there; the last step lets it end
        for (int i = 0;
             i < 100000 && !fs::exists(int_path("save.lock")) && waitpid(child, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (step == 8) waitpid(child, nullptr, 0);
        // With a save of 80 ms, step 3 waits 30 ms before the kill.
        std::this_thread::sleep_for(std::chrono::microseconds(save_us * step / 8));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);

        // The kill can leave the lock and half-written files behind; the load has to cope with
        // both.
        ASSERT_EQ(reload(), QV_YES) << "kill after " << step << "/8 of a save";
        std::string got = fingerprint();
        // Anything that isn't state A must be exactly B. At step 8 the save ran to its end, so A
        // is no longer accepted there.
        if (got != state_a || step == 8)
            expect_same_state(got, state_b, "kill after " + std::to_string(step) + "/8 of a save:");
        saw_a += got == state_a;
    }
    // If each kill came after the commit, the undo of an unfinished save would never have been
    // tried.
    EXPECT_GT(saw_a, 0u) << "no kill landed before the commit";
}

// The files of a save that stopped before its commit are dropped at the next
// load; after the commit they are given their final names.
TEST_F(Repository, InterruptedSaveIsUndoneOrFinishedAtLoad)
{
    build_fixture(150);
    ASSERT_EQ(f_save_all(), QV_YES);
    std::string state_a = fingerprint();
    fs::path pristine = root_ / "PRISTINE";
    fs::copy(root_ / "INT", pristine);
    add_sales(150, 200);
    ok("drop table plain");
    ok("create table more ( k shop )");
    ASSERT_EQ(f_save_all(), QV_YES); // the arrays of plain go
    std::string state_b = fingerprint();
    // With both complete repositories at hand, any moment of a save can be put together from
    // files, without relying on timing.
    fs::path saved_b = root_ / "SAVED_B";
    fs::copy(root_ / "INT", saved_b);

    const struct {
        bool committed;
        double renamed; // share of the written files that already have their final name
    } cases[] = {{false, 0}, {false, 0.5}, {true, 0}, {true, 0.5}, {true, 1}};
    for (const auto &c : cases) {
        fs::remove_all(root_ / "INT");
        fs::copy(pristine, root_ / "INT");
        std::vector<std::string> names;
        // The descriptor is left out here because its name, chosen below, is what decides whether
        // the save counts as committed.
        for (const auto &e : fs::directory_iterator(saved_b))
            if (e.path().filename() != "_DESC") names.push_back(e.path().filename().string());
        // Directory order isn't defined; sorting makes the renamed share the same files on each
        // run.
        std::sort(names.begin(), names.end());
        // Files get their final names only after the commit, so an uncommitted case renames none.
        // Its 0.5 serves as the mark for the cut file below.
        size_t renamed = (size_t)(names.size() * (c.committed ? c.renamed : 0));
        for (size_t i = 0; i < names.size(); i++)
            fs::copy_file(saved_b / names[i], int_path(i < renamed ? names[i] : names[i] + ".saving"),
                          fs::copy_options::overwrite_existing);
        // State A's own _DESC stays in place in both cases. The suffix .ready marks a committed
        // save, .saving one that is to be dropped.
        fs::copy_file(saved_b / "_DESC", int_path(c.committed ? "_DESC.ready" : "_DESC.saving"));
        if (!c.committed && c.renamed > 0) // a crash while the written files were synced
            fs::resize_file(int_path(names.back() + ".saving"), 3);

        ASSERT_EQ(reload(), QV_YES);
        std::string what = std::string(c.committed ? "committed" : "not committed") + ", renamed " +
                           std::to_string(c.renamed) + ":";
        expect_same_state(fingerprint(), c.committed ? state_b : state_a, what);
        // Leftovers must be gone after the load, or a later save or load could take them for its
        // own.
        EXPECT_TRUE(names_with(".saving").empty()) << what;
        EXPECT_FALSE(fs::exists(int_path("_DESC.ready"))) << what;
    }
}

// Broken repositories stop the start with a clear line and a fatal error
using RepositoryDeathTest = Repository;

TEST_F(RepositoryDeathTest, BrokenRepositoryStopsTheLoad)
{
    build_fixture(30);
    ASSERT_EQ(f_save_all(), QV_YES);
    fs::path pristine = root_ / "PRISTINE";
    fs::copy(root_ / "INT", pristine);
    // Changes a single field and leaves the rest of the descriptor valid, so the load can stop for
    // that reason alone. at() throws if the record has no such field.
    auto field = [this](const std::string &kind, const std::string &name, size_t index,
                        const std::string &value) {
        std::vector<std::string> lines = desc_lines();
        size_t r = record(lines, kind, name);
        std::vector<std::string> f = split_fields(lines[r], ':');
        f.at(index) = value;
        lines[r] = join_fields(f, ':');
        write_desc(lines);
    };
    auto data_file = [this](ARRAY *a) {
        char file[128];
        // Follows the file naming of array data: a slot padded to four digits, then the name, such
        // as 0012_sales.amount.arr.
        snprintf(file, sizeof file, "%04u_%s.arr", a->array_pos, a->name);
        return int_path(file);
    };
    const struct {
        const char *name;
        std::function<void()> damage;
        const char *message;
    } cases[] = {
        {"unknown record", [&] { spit(int_path("_DESC"), slurp(int_path("_DESC")) + "BOGUS:1\n"); },
         "string found : BOGUS"},
        {"array slot beyond the mark", [&] { field("ARRAY", "sales.amount", 2, "999999"); },
         "beyond its high-water mark"},
        {"number with letters", [&] { field("GLOBAL_POS", "", 1, "12x"); }, "corrupted repository"},
        {"mark beyond the list's capacity", [&] { field("GLOBAL_POS", "", 4, "20000"); },
         "beyond the list's capacity"},
        {"record cut short",
         [&] {
             std::string d = slurp(int_path("_DESC"));
             // Four characters are the final newline and the last three of the record, so the file
             // stops in the middle of a line.
             spit(int_path("_DESC"), d.substr(0, d.size() - 4));
         },
         "ends inside a record"},
        {"empty descriptor", [&] { spit(int_path("_DESC"), ""); }, "cannot be read"},
        {"table column naming a view",
         [&] { field("TABLE", "sales", 16, std::to_string(view("v_sales")->view_pos)); },
         "names no saved col_type"},
        {"array file cut short",
         [&] {
             fs::path f = data_file(table("sales")->piline_to_ival_list[1]);
             // One value of 4 bytes is missing, the smallest cut that leaves a whole number of
             // values.
             fs::resize_file(f, fs::file_size(f) - 4);
         },
         "array file shorter than its blocks"},
        {"cell block file missing", [&] { fs::remove(int_path("CELL_BLOCK_0000.cell")); }, "ERROR 49-299"},
        {"cell block file cut short", [&] { fs::resize_file(int_path("CELL_BLOCK_0000.cell"), 100); },
         "cell block file shorter"},
        {"cell positions out of the store",
         [&] {
             fs::path f = data_file(col_type("shop")->pival_to_val->pcell_address_arr);
             // The length stays the same, so a check of the file size passes and the positions
             // themselves have to be found wrong.
             spit(f, std::string(fs::file_size(f), '\x7f'));
         },
         "cell outside the cell store"},
    };
    for (const auto &c : cases) {
        fs::remove_all(root_ / "INT");
        fs::copy(pristine, root_ / "INT");
        c.damage();
        // The reload runs in a child process that ends with the fatal error. The parent keeps its
        // catalog, which is why the later cases can still look up tables to find their files.
        EXPECT_EXIT(
            {
                LOG_FILE = stderr;
                reload();
            },
            ::testing::ExitedWithCode(255), c.message)
            << c.name;
    }
}

// Older descriptors lack the fields of later versions; the load gives them their defaults
TEST_F(Repository, OlderDescriptorsLoadWithTheVersionDefaults)
{
    build_fixture(20);
    TABLE *sales = table("sales");
    // Values that differ from the defaults, so that a stored field and a missing one can be told
    // apart. The 20 rows give a line_count of 30, hence 12 here.
    sales->line_count_after_last_refresh_dirty = 12;
    sales->hide_parent_view_yn = 'y';
    VIEW *v = view("v_sales");
    v->refresh_online_count = 3;
    v->max_perf_refresh_online_count = 2;
    v->is_partial_view = QV_YES;
    v->big_table_first_iline = 25;
    v->is_max_perf_dirty = QV_YES;
    ASSERT_EQ(f_save_all(), QV_YES);
    std::vector<std::string> saved = desc_lines();
    // Copied now because v is stale after the first reload below.
    const unsigned int joins = v->join_count;

    // Each row is the state expected from one version. Version 1 lacks the dirty line count, so
    // the table's line_count of 30 takes the place of 12.
    const struct {
        unsigned int version; // 0: no version record
        unsigned int big_online, lcalrd, permission_good;
        char hide;
        int online, mp_online;
        unsigned int partial, first_iline, mp_dirty;
    } cases[] = {
        {5, QV_NO, 12, QV_YES, 'y', 3, 2, QV_YES, 25, QV_YES},
        {4, QV_NO, 12, QV_YES, 'n', 3, 2, QV_YES, 25, QV_NO},
        {1, QV_NO, 30, QV_YES, 'n', 0, 0, QV_NO, 10, QV_NO},
        {0, QV_NO, 30, QV_NO, 'n', 0, 0, QV_NO, 10, QV_NO},
    };
    for (const auto &c : cases) {
        // the descriptor as a build of that version wrote it, with a JOIN record of old builds
        std::vector<std::string> lines;
        for (const std::string &line : saved) {
            std::vector<std::string> f = split_fields(line, ':');
            std::vector<std::string> out;
            for (size_t i = 0; i < f.size(); i++) {
                unsigned int from = 0;
                // The number is the first version that has the field. Table field 7 came with
                // version 4, so it is kept for 4 and 5 and left out for 1 and 0.
                if (f[0] == "TABLE") from = i == 5 ? 2 : i == 7 ? 4 : i == 8 ? 1 : i == 9 ? 5 : 0;
                // The joins come before these fields and shift them: with one join, fields 9 to 12
                // date from version 2 and field 13 from version 5.
                if (f[0] == "VIEW") from = i >= 8 + joins && i <= 11 + joins ? 2 : i == 12 + joins ? 5 : 0;
                if (from <= c.version) out.push_back(f[i]);
            }
            if (f[0] == "STORAGE_FORMAT_VERSION") {
                // Version 0 stands for descriptors without this record, so the whole line is left
                // out.
                if (c.version == 0) continue;
                out[1] = std::to_string(c.version);
            }
            // Puts a JOIN record in front of each run of COL_TYPE records, so the load meets one
            // among the objects and has to pass over it.
            if (f[0] == "COL_TYPE" && lines.back().rfind("COL_TYPE", 0) != 0 &&
                lines.back().rfind("JOIN", 0) != 0)
                lines.push_back("JOIN:old_join:0:8888:sales:1:shop:0:shops:2:shop:0:0:10:x");
            lines.push_back(join_fields(out, ':'));
        }
        write_desc(lines);
        ASSERT_EQ(reload(), QV_YES) << "version " << c.version;
        // The reload freed the old objects, so both pointers are taken again for each version.
        sales = table("sales");
        v = view("v_sales");
        ASSERT_TRUE(sales && v);
        EXPECT_EQ(sales->is_big_online_table, c.big_online) << c.version;
        EXPECT_EQ(sales->line_count_after_last_refresh_dirty, c.lcalrd) << c.version;
        EXPECT_EQ(sales->permission_already_good, c.permission_good) << c.version;
        EXPECT_EQ(sales->hide_parent_view_yn, c.hide) << c.version;
        EXPECT_EQ(v->refresh_online_count, c.online) << c.version;
        EXPECT_EQ(v->max_perf_refresh_online_count, c.mp_online) << c.version;
        EXPECT_EQ(v->is_partial_view, c.partial) << c.version;
        EXPECT_EQ(v->big_table_first_iline, c.first_iline) << c.version;
        EXPECT_EQ(v->is_max_perf_dirty, c.mp_dirty) << c.version;
        for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++)
            EXPECT_NE(GLOBAL_OBJECT_TYPE_LIST[pos], OBJ_JOIN) << "no join is kept";
    }
}

// Keys claimed and filed later a group at a time, as the insert's filing
// thread does, leave the dictionary that find-or-add of the same keys leaves:
// the two saves store the same bytes. The keys share prefixes, repeat, and
// some end inside another (unique paths expanded, nodes grown, prefix ivals).
TEST_F(Repository, KeysFiledInGroupsSaveTheBytesOfFindOrAdd)
{
    build_fixture();
    ASSERT_EQ(f_save_all(), QV_YES);
    const fs::path before = root_ / "BEFORE";
    fs::copy(root_ / "INT", before, fs::copy_options::recursive);
    std::vector<std::string> keys;
    for (unsigned int i = 0; i < 4000; i++) {
        if (i % 10 == 9) {
            // Each tenth key repeats an earlier one: key 9 equals key 2.
            keys.push_back(keys[i - 7]);
            continue;
        }
        // Key 1 is "v1912", key 0 is "v0.50". Key 5 would be "v3553" and is cut to "v35", so it
        // can end inside longer keys.
        std::string k = "v" + std::to_string((i * 7919u) % 6007u) + (i % 3 == 0 ? ".50" : "");
        keys.push_back(i % 13 == 5 ? k.substr(0, 3) : k);
    }
    auto save_after = [&](bool grouped) {
        // Expects the files from BEFORE in INT, so both runs start from the same dictionary.
        EXPECT_EQ(reload(), QV_YES);
        INDEX *ind = col_type("shop")->pind_val_to_ival;
        // Sized once and never grown, because to_file keeps pointers to its elements.
        std::vector<CELL> cells(keys.size());
        std::vector<CELL *> to_file;
        std::vector<unsigned int> ivals;
        for (size_t i = 0; i < keys.size(); i++) {
            f_cell_init_o(&cells[i], QV_YES, QV_YES);
            f_cell_array_get_o_from_str(&cells[i], keys[i].data(), (unsigned int)keys[i].size());
            if (!grouped) {
                f_ind_index(&cells[i], ind, 0, 0);
                continue;
            }
            unsigned int fresh = QV_NO, ival = f_ind_claim(&cells[i], ind, &fresh);
            // A repeated key, or one the dictionary already had, gets its ival from the claim and
            // must not be filed again.
            if (fresh != QV_YES) continue;
            to_file.push_back(&cells[i]);
            ivals.push_back(ival);
        }
        // Cells and ivals advance together, so the n-th ival belongs to the n-th cell. The last
        // group is shorter when the count isn't a multiple of the group size.
        for (size_t from = 0; from < to_file.size(); from += IND_WARM_GROUP)
            f_ind_file_claimed_list(&to_file[from], &ivals[from],
                                    (unsigned int)std::min<size_t>(IND_WARM_GROUP, to_file.size() - from), ind);
        // The cells are released after the filing, which still reads them through to_file.
        for (CELL &c : cells) f_cell_drop_o(&c);
        EXPECT_EQ(f_save_all(), QV_YES);
        return dir_content(root_ / "INT");
    };
    const std::map<std::string, std::string> one_step = save_after(false);
    fs::remove_all(root_ / "INT");
    fs::copy(before, root_ / "INT", fs::copy_options::recursive);
    const std::map<std::string, std::string> grouped = save_after(true);
    // Equal counts, together with the loop over the names, mean that neither run wrote a file the
    // other lacks.
    EXPECT_EQ(grouped.size(), one_step.size());
    for (const auto &[name, bytes] : one_step) EXPECT_TRUE(grouped.count(name) && grouped.at(name) == bytes) << name;
}

// The dictionaries' accelerators live in memory only: a load brings every
// dictionary back without one; lookups, then find-or-add of known values (which
// makes it from the loaded trie) give the ivals of before and change no stored
// byte; a new value gets the next ival and is in the next load.
TEST_F(Repository, DictionariesAnswerAsBeforeALoadAndKnownValuesChangeNoStoredByte)
{
    build_fixture();
    // Shows that inserts had made an accelerator, so the null pointers after the load say
    // something.
    ASSERT_NE(table("shops")->pcol_type_list[0]->pind_val_to_ival->accel, nullptr);
    ASSERT_EQ(f_save_all(), QV_YES);
    ASSERT_EQ(reload(), QV_YES);
    for (unsigned int i = 0; i < GLOBAL_INDEX_POS; i++) EXPECT_EQ(GLOBAL_INDEX_LIST[i].accel, nullptr) << i;
    // The reference is a save made by the loaded process itself, so the later comparison shows
    // nothing but the effect of the lookups.
    ASSERT_EQ(f_save_all(), QV_YES);
    const std::map<std::string, std::string> saved = dir_content(root_ / "INT");

    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    unsigned int checked = 0;
    for (unsigned int pos = 0; pos < GLOBAL_OBJECT_POS; pos++) {
        if (saved_kind(pos) != OBJ_COL_TYPE || GLOBAL_COL_TYPE_LIST[pos].is_number == QV_YES) continue;
        COL_TYPE *ct = &GLOBAL_COL_TYPE_LIST[pos];
        INDEX *ind = ct->pind_val_to_ival;
        const unsigned int count = ind->lval_count;
        for (unsigned int ival = IVAL_FIRST; ival < count; ival++) {
            std::string text = value_text(ct, ival);
            // The empty text stands for null and isn't looked up as a value.
            if (text.empty()) continue;
            // For the first value this lookup runs on the loaded trie alone. f_ind_index then
            // makes the accelerator, and the same lookup is repeated with it in place.
            ASSERT_EQ(f_ind_str_to_ival_read_only(&cell, text.c_str(), ind), ival) << text;
            f_cell_array_get_o_from_str(&cell, text.data(), (unsigned int)text.size());
            ASSERT_EQ(f_ind_index(&cell, ind, 0, 0), ival) << text;
            ASSERT_NE(ind->accel, nullptr);
            ASSERT_EQ(f_ind_str_to_ival_read_only(&cell, text.c_str(), ind), ival) << text;
            checked++;
        }
        // Known values were found, not added, so the dictionary has not grown.
        EXPECT_EQ(ind->lval_count, count);
    }
    // Guards against a loop that skipped every dictionary and so passed without checking.
    EXPECT_GT(checked, 10u);
    ASSERT_EQ(f_save_all(), QV_YES);
    EXPECT_EQ(dir_content(root_ / "INT"), saved);

    INDEX *shop = table("shops")->pcol_type_list[0]->pind_val_to_ival;
    const unsigned int next = shop->lval_count;
    // The fixture uses s1 to s4, so s9 is new and has to take the first unused ival.
    f_cell_array_get_o_from_str(&cell, "s9", 2);
    EXPECT_EQ(f_ind_index(&cell, shop, 0, 0), next);
    ASSERT_EQ(f_save_all(), QV_YES);
    ASSERT_EQ(reload(), QV_YES);
    // The dictionary is looked up again, since `shop` went with the reload; `next` is a plain
    // number and still holds.
    EXPECT_EQ(f_ind_str_to_ival_read_only(&cell, "s9", table("shops")->pcol_type_list[0]->pind_val_to_ival),
              next);
    f_cell_drop_o(&cell);
}
