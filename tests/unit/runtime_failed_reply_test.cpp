// Statements that fail after their work is done or in the middle of a file.
// A select stored in the reply cache whose reply then cannot be made gives its
// record back: no record stays counted as being sent, which would hold its
// slot and text for ever and fill the select pool. A statement of a file run
// from the command line that ends by an exception gets its error like any
// other, and the file goes on as its error policy says. The failures are
// raised by hooks of this test binary and by a reply script that refuses.
#include <fstream>
#include <new>

#include "select/select_int.h"
#include "session_pair_env.h"

namespace
{

// the run tree's reply script, with every reply refused
std::string refusing_script()
{
    std::ifstream in(std::string(QV_RUN_TREE) + "/_FUNCTIONS/quelvanix.lua");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text + "\nfunction build_response_string() error('reply refused') end\n";
}

// records still counted as being sent by some session
unsigned int records_being_sent()
{
    qv_mutex_guard lock(GLOBAL_SELECT);
    unsigned int n = 0;
    for (unsigned int i = 0; i < GLOBAL_SELECT_POS; i++) n += GLOBAL_SELECT_LIST[i].sending_count > 0;
    return n;
}

class FailedReply : public SessionTest
{
  protected:
    FailedReply() : SessionTest("qv_reply", refusing_script()) {}
};

class FileStatement : public SessionTest
{
  protected:
    FileStatement() : SessionTest("qv_file") {}
};

// the engine's run of a select that ends well but makes no reply text: the
// session makes one after the record is stored
void run_without_reply()
{
    select_hooks.max_perf = [](unsigned int, struct select *psel, SQL_PARAM *, unsigned int *) {
        return psel;
    };
}

TEST_F(FailedReply, SelectWhoseReplyFailsGivesItsRecordBack)
{
    run_without_reply();
    for (unsigned int cache : {QV_YES, QV_NO}) {
        SCOPED_TRACE(cache == QV_YES ? "cache on" : "cache off");
        CACHE = cache;
        {
            Session s;
            EXPECT_EQ(s.ask("select k from v"), "error " + std::to_string(QV_ERR_INTERNAL));
            // the same text again: no stored record answers it with a reply that could not be made
            EXPECT_EQ(s.ask("select k from v"), "error " + std::to_string(QV_ERR_INTERNAL));
        }
        EXPECT_EQ(records_being_sent(), 0u) << "a failed reply keeps its record for ever";
        EXPECT_EQ(f_select_reads_view(view("v")->view_pos), QV_NO);
    }
}

// a create whose column parse fails by an exception, once
unsigned int throws_left = 0;
void fail_once_in_column_parse()
{
    throws_left = 1;
    catalog_hooks.is_keyword = [](const char *word) -> unsigned int {
        if (throws_left > 0) {
            throws_left--;
            throw std::bad_alloc();
        }
        return saved_catalog.is_keyword(word);
    };
}

TEST_F(FileStatement, EndedByAnExceptionFailsLikeAnyOther)
{
    const struct {
        const char *file;
        unsigned int result; // what the run of the file answers
        bool later_runs;     // the statement after the failed one ran
    } cases[] = {
        {"create table t ( k k , x text );\ncreate table u ( k k , x text );\n", QV_ERR_INTERNAL, false},
        {"continue_on_error;\ncreate table t ( k k , x text );\ncreate table u ( k k , x text );\n", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream("statements.sql") << c.file;
        fail_once_in_column_parse();
        unsigned int result = 0;
        EXPECT_NO_THROW(result = f_exec_file("statements.sql", QV_YES));
        catalog_hooks = saved_catalog;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(table("t"), nullptr) << "the failed create left its table";
        EXPECT_EQ(table("u") != nullptr, c.later_runs);
        EXPECT_EQ(IS_WRITING, QV_NO);
        if (table("u") != nullptr) ok("drop table u");
    }
}

} // namespace
