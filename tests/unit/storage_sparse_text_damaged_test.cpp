// A sparse-text file damaged on disk: a line whose number is not a plain line
// number stops the load with the file's read error, before any slot outside
// the ring is written; well-formed lines still load as before.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "storage_unfrag_env.h"

namespace
{

using SparseTextDamagedDeathTest = PrivateCellWorld;

TEST_F(SparseTextDamagedDeathTest, LineNumberThatIsNoNumberStopsTheLoad)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SPARSE_TEXT_KEEP = 10;
    const struct {
        const char *name;
        const char *content;
    } cases[] = {
        {"negative", "11;first\n-5;bad\n12;second\n"},
        {"negative on the last slot", "-1;bad"},
        {"letters", "11;first\nx1;bad\n"},
        {"empty", ";bad\n"},
        {"digits then letters", "1x;bad\n"},
    };
    for (const auto &c : cases) {
        CELL_ARRAY *pcarr = f_cell_array_init_big(NULL, "c.ival_to_val", "CHAR_ONLY;", QV_YES);
        char *path = f_cell_array_get_f_path(pcarr);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        f_low_free_string(path);
        EXPECT_EXIT(
            {
                LOG_FILE = stderr;
                f_cell_array_init_file(pcarr);
            },
            ::testing::ExitedWithCode(255), "line number not valid")
            << c.name;
        f_cell_array_drop(pcarr);
    }
}

} // namespace
