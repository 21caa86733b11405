// The start every end-to-end suite shares: the real server in its own temp
// tree, a session logged in with both rights, and the small sales star.
#ifndef QV_FIXTURE_H
#define QV_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "qv_client_io.h"
#include "qv_harness.h"

// sales over shops, joined on the shop col_type
inline const std::initializer_list<const char *> QV_SALES_STAR = {
    "create col_type shop as text", "create table sales (shop shop, amount number)",
    "create table shops (shop shop, city text)",
    "create view v_sales as select * from sales, shops where sales.shop = shops.shop"};

class QvLoggedInTest : public ::testing::Test
{
  protected:
    // starts the server with the parameters set so far and logs a session in
    void start()
    {
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(s->ask(QV_SAMPLE_RW_LOGIN), "login\nlogged in, read and write\nRW\x01");
    }
    void ask_ok(std::initializer_list<const char *> sqls)
    {
        for (const char *sql : sqls) ASSERT_EQ(s->ask(sql), success) << sql;
    }

    const std::string success = qv_one_column("success");
    QvServer qv;
    std::unique_ptr<QvSession> s;
};

#endif
