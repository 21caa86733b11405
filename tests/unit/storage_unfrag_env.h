// A private world for the tests that move or file away every cell: an empty
// cell-array list and a private cell store (the process's own cell arrays,
// such as the reserved words, point into the process store and must not be
// visited), a temporary repository directory, and the log routed into a
// temporary file whose text a test can read.
#ifndef QV_STORAGE_UNFRAG_ENV_H
#define QV_STORAGE_UNFRAG_ENV_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage_cell_env.h"

class PrivateCellWorld : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qv_test_process_ready();
        saved_list_ = GLOBAL_CELL_ARRAY_LIST;
        saved_pos_ = GLOBAL_CELL_ARRAY_POS;
        f_cell_array_init_list();
        qv_test_storage(4096);
        char tmpl[] = "/tmp/qv_unfrag_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_dir_ = INTERNAL_FILES_DIR;
        INTERNAL_FILES_DIR = dir_.data();
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        saved_keep_ = SPARSE_TEXT_KEEP;
        saved_max_gb_ = MEMORY_MAX_GB;
        saved_per_block_ = UNFRAG_BLOCK_PER_BLOCK;
        saved_background_ = BACKGROUND_MODE;
    }
    void TearDown() override
    {
        for (unsigned int i = 0; i < GLOBAL_CELL_ARRAY_POS; i++)
            f_cell_array_drop(&GLOBAL_CELL_ARRAY_LIST[i]);
        f_cell_array_free_list();
        GLOBAL_CELL_ARRAY_LIST = saved_list_;
        GLOBAL_CELL_ARRAY_POS = saved_pos_;
        qv_test_storage_release();
        INTERNAL_FILES_DIR = saved_dir_;
        std::filesystem::remove_all(dir_);
        fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        SPARSE_TEXT_KEEP = saved_keep_;
        MEMORY_MAX_GB = saved_max_gb_;
        UNFRAG_BLOCK_PER_BLOCK = saved_per_block_;
        BACKGROUND_MODE = saved_background_;
        SYS_UNFRAG_ALLOWED = QV_NO;
        INITIAL_LOAD = 'n';
        CELL_BLOCK_FRAG_LIMIT = 50;
    }
    // the log written since the test began
    std::string log_text()
    {
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, LOG_FILE)) > 0) out.append(buf, n);
        return out;
    }
    std::string dir_;

  private:
    CELL_ARRAY *saved_list_ = nullptr;
    unsigned int saved_pos_ = 0;
    char *saved_dir_ = nullptr;
    FILE *saved_log_ = nullptr;
    unsigned int saved_keep_ = 0, saved_max_gb_ = 0, saved_background_ = 0;
    char saved_per_block_ = 'n';
};

// the text of a line as a reader gets it
inline std::string qv_read_text(CELL_ARRAY *pcarr, unsigned int iline)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    f_cell_array_get_o(&cell, pcarr, iline);
    std::string text(cell.str, cell.len_not_comp);
    f_cell_drop_o(&cell);
    return text;
}

#endif
