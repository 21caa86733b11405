// A statement that ends by an exception (an allocation failure deep inside it)
// is answered with an error by its session thread, and gives back every gate and
// record it held: the select gate, the swap, the refresh-dirty flag, the
// single writer, its running select record, the slot of the init file it ran,
// and the name of the view it was refreshing. Afterwards another session's
// selects and writes run. The failure is raised by a hook of this test binary
// that stands for the allocation which fails.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <new>

#include "select/select_int.h"
#include "session_pair_env.h"

namespace
{

// session slots that are not free
unsigned int slots_in_use()
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < GLOBAL_SQL_PARAM_POS; i++)
        if (__atomic_load_n(&GLOBAL_SQL_PARAM_LIST[i].status, __ATOMIC_ACQUIRE) != QV_STATUS_FREE) n++;
    return n;
}

std::string error_reply(unsigned int code)
{
    return "error " + std::to_string(code);
}

// the points where the failure is raised, each in a statement that holds gates there
void fail_in_engine()
{
    select_hooks.max_perf = [](unsigned int, struct select *, SQL_PARAM *, unsigned int *) -> struct select *
    {
        throw std::bad_alloc();
    };
}
void fail_in_image_build()
{
    catalog_hooks.init_in_memory = [](unsigned int, unsigned int, unsigned int) { throw std::bad_alloc(); };
}
void fail_in_cache_drop()
{
    catalog_hooks.drop_cache = [](VIEW *, unsigned int) { throw std::bad_alloc(); };
}
void fail_in_column_parse()
{
    catalog_hooks.is_keyword = [](const char *) -> unsigned int { throw std::bad_alloc(); };
}

class StatementException : public SessionTest
{
  protected:
    StatementException() : SessionTest("qv_throw") {} // the replies are built by the run tree's reply script
    std::string success_;                             // the reply of a write that succeeds
};

TEST_F(StatementException, GatesAndRecordsAreGivenBackAndOtherSessionsGoOn)
{
    {
        Session first;
        success_ = first.ask("refresh view v");
        ASSERT_NE(success_.substr(0, 6), "error ") << success_;
    }
    const struct {
        const char *sql;
        void (*arm)();
    } cases[] = {
        {"select k, count(*) from v group by k", fail_in_engine},  // select gate, select record
        {"refresh dirty view", fail_in_image_build},               // swap, single writer, refresh-dirty flag
        {"refresh cache", fail_in_cache_drop},                     // swap
        {"create table t ( k k , x text )", fail_in_column_parse}, // the dispatcher's single writer
        {"refresh view v", fail_in_cache_drop},                    // single writer, swap, the view's name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        {
            Session failing;
            c.arm();
            EXPECT_EQ(failing.ask(c.sql), error_reply(QV_ERR_INTERNAL));
            select_hooks = saved_select;
            catalog_hooks = saved_catalog;
            // the same session goes on: its select is not refused by a held gate
            EXPECT_EQ(failing.ask("select k from nosuch"), error_reply(QV_ERR_NO_SUCH_VIEW));
        }
        EXPECT_EQ(IS_WRITING, QV_NO);
        EXPECT_EQ(IS_REFRESH_DIRTY_RUNNING, QV_NO);
        EXPECT_EQ(SWAP_STATUS, 2013u) << "the swap stays taken";
        EXPECT_EQ(ACTIVE_SELECT_SESSION, 0);
        ASSERT_NE(view("v"), nullptr) << "the view was lost";
        EXPECT_EQ(f_select_reads_view(view("v")->view_pos), QV_NO) << "a select record stays running";
        if (HasFailure()) { // what stays held would wedge the cases after this one
            f_init_gates();
            f_init_select_lists(1000);
        }
        Session other;
        EXPECT_EQ(other.ask("select k from nosuch"), error_reply(QV_ERR_NO_SUCH_VIEW));
        EXPECT_EQ(other.ask("refresh view v"), success_) << "a write of another session";
    }
    // a statement of the init file, which a refresh of dirty views runs on a slot of its own
    {
        std::ofstream("init.qv") << "create table t ( k k , x text );\n";
        const unsigned int in_use = slots_in_use();
        {
            Session failing;
            fail_in_column_parse();
            EXPECT_EQ(failing.ask("refresh dirty view"), error_reply(QV_ERR_INTERNAL));
            select_hooks = saved_select;
            catalog_hooks = saved_catalog;
        }
        remove("init.qv");
        EXPECT_EQ(slots_in_use(), in_use) << "the init file's slot is not given back";
        EXPECT_EQ(IS_REFRESH_DIRTY_RUNNING, QV_NO);
        EXPECT_EQ(SWAP_STATUS, 2013u);
    }
    // the creates that failed left no table behind: the same create succeeds
    Session later;
    EXPECT_EQ(later.ask("create table t ( k k , x text )"), success_);
    EXPECT_EQ(later.ask("drop table t"), success_);
}

} // namespace
