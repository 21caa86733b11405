/* The transaction request handler without a port: what a peer receives while the
 * transaction state is open, once it is closed (as a bounce's teardown does) and
 * when the port is off, when the state panics outside a protected call, and the
 * refusal of "shutdown" from a peer that is not on this host. Replies are read
 * from the other end of a socket pair. */
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <lua.hpp>

#include "qv_test_env.h"

namespace
{

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

/* an allocator around the state's own that refuses to grow anything while
 * `refuse` is set, as a host out of memory would */
struct refusing_alloc {
    lua_Alloc inner;
    void *inner_ud;
    bool refuse;
};

void *refusing(void *ud, void *ptr, size_t osize, size_t nsize)
{
    refusing_alloc *r = (refusing_alloc *)ud;
    if (r->refuse && nsize > osize) return NULL;
    return r->inner(r->inner_ud, ptr, osize, nsize);
}

class RuntimeTransac : public ::testing::Test
{
  protected:
    std::string old_dir, dir;
    int pair[2] = {-1, -1};
    int old_port = -1;

    void SetUp() override
    {
        qv_test_process_ready();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir = cwd;
        char tmpl[] = "/tmp/qv_transac_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("_FUNCTIONS", 0700), 0);
        FILE *f = fopen("_FUNCTIONS/transac.lua", "w");
        ASSERT_NE(f, nullptr);
        fputs("function fn_init() calls = 0 end\n"
              "function fn_parse(t) calls = calls + 1; return 0, t .. '#' .. calls .. '\\1' end\n",
              f);
        fclose(f);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        old_port = TCP_PORT_TRANSAC;
        TCP_PORT_TRANSAC = 1; /* on: the handler never opens it */
    }

    void TearDown() override
    {
        f_transac_close_state();
        TCP_PORT_TRANSAC = old_port;
        close(pair[0]);
        close(pair[1]);
        ASSERT_EQ(chdir(old_dir.c_str()), 0);
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    /* runs one request as the reader of pair[0] would; its number and what the peer got */
    std::pair<int, std::string> ask(const char *request)
    {
        std::string text = request;
        int fd = pair[0];
        int number = f_transac_sql(&text[0], &fd);
        std::string got;
        char buf[256];
        pollfd p{pair[1], POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = recv(pair[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return {number, got};
    }
};

} // namespace

TEST_F(RuntimeTransac, ClosedStateAnswers901UntilANewOneIsOpened)
{
    ASSERT_NE(f_transac_open_state(), nullptr);
    EXPECT_EQ(ask("a"), std::make_pair(0, std::string("a#1\x01")));
    EXPECT_EQ(ask("b"), std::make_pair(0, std::string("b#2\x01")));

    f_transac_close_state(); /* the teardown of a bounce */
    EXPECT_EQ(TRANSAC_L, nullptr);
    EXPECT_EQ(ask("c"), std::make_pair(-1, std::string("error 901\x01")));

    ASSERT_NE(f_transac_open_state(), nullptr); /* the restart: a state of its own */
    EXPECT_EQ(ask("d"), std::make_pair(0, std::string("d#1\x01")));

    TCP_PORT_TRANSAC = -1;
    EXPECT_EQ(ask("e"), std::make_pair(-1, std::string("error 901\x01")));
}

TEST_F(RuntimeTransac, ShutdownFromAPeerNotOnThisHostIsRefusedWith902)
{
    ASSERT_NE(f_transac_open_state(), nullptr);
    /* a socket pair has no IPv4 peer: it is not a loopback peer */
    EXPECT_EQ(ask("shutdown"), std::make_pair(-1, std::string("error 902\x01")));
    EXPECT_EQ(ask("after"), std::make_pair(0, std::string("after#1\x01"))); /* still serving */
}

TEST_F(RuntimeTransac, PanicOfTheStateAnswers900AndTheNextRequestIsServed)
{
    lua_State *L = f_transac_open_state();
    ASSERT_NE(L, nullptr);
    refusing_alloc r = {nullptr, nullptr, false};
    r.inner = lua_getallocf(L, &r.inner_ud);
    lua_setallocf(L, refusing, &r);
    EXPECT_EQ(ask("a"), std::make_pair(0, std::string("a#1\x01")));

    /* the request's text cannot be made: Lua raises outside any protected call */
    r.refuse = true;
    EXPECT_EQ(ask("a request the state has no room for"), std::make_pair(-1, std::string("error 900\x01")));
    r.refuse = false;

    /* the mutex was given back and the state still answers */
    EXPECT_EQ(ask("b"), std::make_pair(0, std::string("b#2\x01")));
    lua_setallocf(L, r.inner, r.inner_ud);
}
