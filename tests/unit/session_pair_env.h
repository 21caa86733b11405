// Client sessions for tests: a session slot with every right, served by the
// server's own session loop on a thread of its own over a socket pair, and a
// fixture of a small catalog that puts back the hooks and settings a test
// changes.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "catalog_test_env.h"
#include "qv_test_env.h"
#include "qv_workdir.h"
#include "select/select.h"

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

// the hook tables as they were before a test armed a failure in them
inline SELECT_HOOKS saved_select;
inline CATALOG_HOOKS saved_catalog;

// a view v over a table d of two lines, in a working directory of its own
// whose reply script is the run tree's, or the text given
class SessionTest : public CatalogTest
{
  protected:
    explicit SessionTest(const char *prefix, std::string script = "") : prefix_(prefix), script_(script) {}
    void SetUp() override
    {
        CatalogTest::SetUp();
        work_dir_.enter(prefix_, script_.empty() ? nullptr : script_.c_str());
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        saved_select = select_hooks;
        saved_catalog = catalog_hooks;
        saved_sleep_ = SLEEP_AFTER_SQL;
        SLEEP_AFTER_SQL = 'n';
        saved_block_ = FILE_BLOCK_SIZE; // files (the init file too) are read in blocks
        FILE_BLOCK_SIZE = 1u << 16;
        saved_cache_ = CACHE;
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
        CACHE = saved_cache_;
        work_dir_.leave();
        CatalogTest::TearDown();
    }

  private:
    const char *prefix_;
    std::string script_;
    char saved_sleep_ = 'y';
    unsigned int saved_block_ = 0;
    unsigned int saved_cache_ = QV_YES;
    QvWorkDir work_dir_;
};
