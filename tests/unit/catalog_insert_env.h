// Set-up shared by the insert and CSV loader tests: the catalog environment,
// the insert thread lists, private CSV and TMP directories, and readers of what
// a table holds after an insert.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "catalog/insert_int.h"
#include "catalog_test_env.h"

using Rows = std::vector<std::vector<std::string>>;

class InsertTest : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        U_INT_LIMIT = 4000000000u;
        saved_block_ = FILE_BLOCK_SIZE;
        FILE_BLOCK_SIZE = 10000000u;
        char tmpl[] = "/tmp/qv_insert_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        csv_dir_ = root_ + "/CSV";
        tmp_dir_ = root_ + "/TMP";
        std::filesystem::create_directories(csv_dir_);
        std::filesystem::create_directories(tmp_dir_);
        saved_csv_ = CSV_FILES_DIR;
        saved_tmp_ = TMP_FILES_DIR;
        CSV_FILES_DIR = &csv_dir_[0];
        TMP_FILES_DIR = &tmp_dir_[0];
        saved_header_ = HEADER;
        saved_show_line_ = SHOW_LINE;
        saved_without_buffer_ = FILE_LOAD_WITHOUT_BUFFER;
        saved_skip_ = SKIP_LINE_KO;
        saved_quote_ = ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE;
        saved_cpu_ = CPU_COUNT;
        saved_piece_ = CSV_PIECE_BYTES;
    }
    void TearDown() override
    {
        CSV_FILES_DIR = saved_csv_;
        TMP_FILES_DIR = saved_tmp_;
        HEADER = saved_header_;
        SHOW_LINE = saved_show_line_;
        FILE_LOAD_WITHOUT_BUFFER = saved_without_buffer_;
        SKIP_LINE_KO = saved_skip_;
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = saved_quote_;
        FILE_BLOCK_SIZE = saved_block_;
        CPU_COUNT = saved_cpu_;
        CSV_PIECE_BYTES = saved_piece_;
        std::filesystem::remove_all(root_);
        CatalogTest::TearDown();
    }

    // runs an insert statement on a fresh internal slot; its error code
    unsigned int insert(const std::string &sql, unsigned int *rows = nullptr, TABLE **received = nullptr)
    {
        CELL_ARRAY *w = words(sql);
        SQL_PARAM *p = f_get_sql_param(QV_NO);
        p->err_code = 0;
        unsigned int n = 0;
        TABLE *t = f_insert(w, &n, p);
        unsigned int err = p->err_code;
        f_drop_sql_param(p);
        f_cell_array_drop(w);
        if (rows) *rows = n;
        if (received) *received = t;
        return err;
    }
    void inserted(const std::string &sql) { ASSERT_EQ(insert(sql), 0u) << sql; }

    // a file of CSV_FILES_DIR/<table>/ (or of another directory below root)
    void csv(const std::string &table, const std::string &name, const std::string &content)
    {
        write(csv_dir_ + "/" + table, name, content);
    }
    void write(const std::string &dir, const std::string &name, const std::string &content)
    {
        std::filesystem::create_directories(dir);
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    // the value of an ival as text: "null" for 4, numbers with %g
    static std::string value(COL_TYPE *ct, unsigned int ival)
    {
        if (ival == IVAL_NULL) return "null";
        if (ct->is_number == QV_YES) {
            char buf[64];
            snprintf(buf, sizeof buf, "%g", f_array_get_float(ct->pival_to_float_val, ival));
            return buf;
        }
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_NO);
        f_cell_array_get_o(&cell, ct->pival_to_val, ival);
        std::string s = cell.str;
        f_cell_drop_o(&cell);
        return s;
    }
    // the table's lines after its ten reserved ones, each as its column values
    static std::vector<std::vector<std::string>> rows(TABLE *t)
    {
        std::vector<std::vector<std::string>> out;
        for (unsigned int line = IVAL_FIRST; line < t->line_count; line++) {
            std::vector<std::string> row;
            for (unsigned int c = 0; c < t->col_count; c++)
                row.push_back(value(t->pcol_type_list[c], f_array_get(t->piline_to_ival_list[c], line)));
            out.push_back(row);
        }
        return out;
    }
    // every column array holds exactly the table's lines
    static void expect_columns_match(TABLE *t)
    {
        for (unsigned int c = 0; c < t->col_count; c++)
            EXPECT_EQ(t->piline_to_ival_list[c]->small_val_pos, t->line_count) << "column " << c;
    }

    std::string root_, csv_dir_, tmp_dir_;

  private:
    char *saved_csv_ = nullptr, *saved_tmp_ = nullptr;
    unsigned int saved_header_ = 0, saved_show_line_ = 0, saved_quote_ = 0, saved_block_ = 0, saved_cpu_ = 0;
    unsigned int saved_piece_ = 0;
    char saved_without_buffer_ = 'y', saved_skip_ = 'n';
};
