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

#include "catalog_test_env.h"
#include "qv_workdir.h"
#include "select/select_int.h"

namespace
{

// one client connection: a session slot with every right, served by the
// server's own session loop on a thread of its own over a socket pair
class Session
{
  public:
    Session()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        p_ = f_get_sql_param(QV_NO);
        EXPECT_NE(p_, nullptr);
        p_->can_read = QV_YES;
        p_->can_write = QV_YES;
        p_->socket = fds[0];
        client_ = fds[1];
        f_start_session(p_);
        pthread_t t;
        EXPECT_EQ(pthread_create(&t, nullptr, serve, p_), 0); // the loop detaches it
    }
    ~Session()
    {
        shutdown(client_, SHUT_WR); // the session loop reads the end and frees its slot
        char c;
        while (recv(client_, &c, 1, 0) > 0) {}
        close(client_);
        while (__atomic_load_n(&p_->status, __ATOMIC_ACQUIRE) != QV_STATUS_FREE) usleep(1000);
    }
    // sends one statement and reads its reply up to its end byte
    std::string ask(const std::string &sql)
    {
        std::string request = sql + ";";
        EXPECT_EQ(send(client_, request.data(), request.size(), 0), (ssize_t)request.size());
        std::string reply;
        char c;
        while (recv(client_, &c, 1, 0) == 1) {
            if (c == '\x01') return reply;
            reply += c;
        }
        return reply + " (connection ended)";
    }

  private:
    static void *serve(void *arg)
    {
        f_call((SQL_PARAM *)arg);
        return nullptr;
    }
    SQL_PARAM *p_ = nullptr;
    int client_ = -1;
};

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
SELECT_HOOKS saved_select;
CATALOG_HOOKS saved_catalog;

void fail_in_engine()
{
    select_hooks.max_perf = [](unsigned int, struct select *, SQL_PARAM *, unsigned int *) -> struct select * {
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

class StatementException : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        work_dir_.enter("qv_throw", nullptr); // the replies are built by the run tree's reply script
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        saved_select = select_hooks;
        saved_catalog = catalog_hooks;
        saved_sleep_ = SLEEP_AFTER_SQL;
        SLEEP_AFTER_SQL = 'n';
        saved_block_ = FILE_BLOCK_SIZE; // the init file is read in blocks
        FILE_BLOCK_SIZE = 1u << 16;
        ok("create col_type k as text");
        ok("create table d ( k k , label text )");
        put_lines(table("d"), {{"a", "A"}, {"b", "B"}});
        ok("create view v as select * from d");
    }
    void TearDown() override
    {
        select_hooks = saved_select;
        catalog_hooks = saved_catalog;
        SLEEP_AFTER_SQL = saved_sleep_;
        FILE_BLOCK_SIZE = saved_block_;
        work_dir_.leave();
        CatalogTest::TearDown();
    }
    char saved_sleep_ = 'y';
    unsigned int saved_block_ = 0;
    QvWorkDir work_dir_;
    std::string success_; // the reply of a write that succeeds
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
        {"select k, count(*) from v group by k", fail_in_engine}, // select gate, select record
        {"refresh dirty view", fail_in_image_build},              // swap, single writer, refresh-dirty flag
        {"refresh cache", fail_in_cache_drop},                    // swap
        {"create table t ( k k , x text )", fail_in_column_parse}, // the dispatcher's single writer
        {"refresh view v", fail_in_cache_drop},                   // single writer, swap, the view's name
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
