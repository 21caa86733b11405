// The fuzzer's rights check against the real server: every statement the server
// refuses to a reader for want of the write right must be one the fuzzer counts
// as a write, whatever its comments, hint line, case or mutation; otherwise a
// write that the server wrongly accepted there would pass the fuzzer unseen.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <string>

#include "fuzz_gen.h"
#include "qv_client_io.h"
#include "qv_harness.h"

namespace
{

// drops bytes left over from an earlier reply that carried a 0x01 of its own
void drain(int fd)
{
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

} // namespace

TEST(FuzzChecks, EveryStatementRefusedForTheWriteRightIsCheckedAsAWrite)
{
    QvServer qv;
    qv.set_param("SLEEP_AFTER_SQL", "n");
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    QvSession s(qv.port());
    ASSERT_EQ(s.ask(fuzz_login(ROLE_READER)), fuzz_login_reply(ROLE_READER));

    FuzzScope scope;
    scope.role = ROLE_READER;
    scope.backup_dir = qv.path("BACKUP");
    FuzzRng rng(11);
    const std::string no_write_right = "error 98\x01";
    int refused_writes = 0;
    for (int i = 0; i < 1500; i++) {
        std::string statement = fuzz_statement(rng, scope);
        if (i % 2 == 1) statement = fuzz_mutate(rng, statement);
        if (!fuzz_allowed(statement, scope)) continue;
        std::string reply;
        drain(s.fd());
        ASSERT_TRUE(qv_send_all(s.fd(), fuzz_frame(statement)));
        ASSERT_TRUE(qv_read_reply(s.fd(), &reply, 120000)) << fuzz_escape(statement, 300);
        bool counted_as_write = fuzz_is_write_word(fuzz_first_word(statement));
        if (reply == no_write_right) {
            refused_writes++;
            EXPECT_TRUE(counted_as_write)
                << "first word \"" << fuzz_first_word(statement) << "\": " << fuzz_escape(statement, 300);
        }
        if (counted_as_write) {
            EXPECT_EQ(reply.rfind("error ", 0) == 0 || reply.find("(continue)") != std::string::npos, true)
                << "a write accepted without the right: " << fuzz_escape(statement, 300) << " -> "
                << fuzz_escape(reply, 200);
        }
        // a login text, failed or not, sets the session's rights anew
        std::string lower = statement;
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        if (lower.find("security_login") != std::string::npos) {
            ASSERT_EQ(s.ask(fuzz_login(ROLE_READER)), fuzz_login_reply(ROLE_READER));
        }
    }
    EXPECT_GT(refused_writes, 100) << "the statements reach the rights check";
}
