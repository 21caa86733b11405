// The periodic clean drops the stale refresh-online copies of a view, but never
// while a session holds the single-writer gate: that session's refresh may be
// reading the very copies the clean would drop.
#include <thread>

#include "catalog_test_env.h"
#include "select/select_int.h"

namespace
{

const char *const STALE_COPY = "v_#refresh_online#_00001";

class PeriodicClean : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        saved_ = catalog_hooks;
        // the copy selects use and the last one made are both number 3: copy 1 is stale
        catalog_hooks.images_refresh_online_count = [](VIEW *, unsigned int) { return 3; };
        catalog_hooks.refresh_online_count = [](VIEW *, unsigned int) { return 3; };
        ok("create col_type k as text");
        ok("create table d ( k k , label text )");
        ok("create view v as select * from d");
        ok("create view copy as select * from d");
        cat_rename_locked(&view("copy")->view_name, STALE_COPY);
    }
    void TearDown() override
    {
        catalog_hooks = saved_;
        CatalogTest::TearDown();
    }
    CATALOG_HOOKS saved_;
};

TEST_F(PeriodicClean, DropsStaleCopiesOnlyWhileNoSessionWrites)
{
    unsigned int taken = QV_NO;
    std::thread([&] { taken = f_start_write(7); }).join(); // another session's refresh is running
    ASSERT_EQ(taken, QV_YES);
    f_clean_periodic_with_mutex();
    EXPECT_NE(view(STALE_COPY), nullptr) << "a copy was dropped beside a writer";
    f_stop_write();
    EXPECT_EQ(IS_WRITING, QV_NO) << "the skipped clean took the writer's gate";
    f_clean_periodic_with_mutex();
    EXPECT_EQ(view(STALE_COPY), nullptr) << "the stale copy stays";
    EXPECT_NE(view("v"), nullptr);
    EXPECT_EQ(IS_WRITING, QV_NO);
}

} // namespace
