// The select front at unit level, where the query engine is still needed for
// an end-to-end run: where and group-by records, value checks shared between
// threads, the reply cache with forced key collisions, the select pool's free
// list, and the select-list items.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "catalog_test_env.h"
#include "select/select_int.h"

namespace
{

// Calls the select layer's functions directly on tiny catalogs and checks the records, counts and
// replies they leave behind. SetUp gives a test its own working directory, the process-wide select
// and check pools, and a zeroed session_ that the helpers pass on; TearDown empties the caches and
// puts the directory and CACHE back. The reply cache tests rest on two helpers: entry finishes a
// record for a text as a stored reply, and lookup asks for a text under the same hash function. A
// hit counts as being sent until f_status_select or f_select_sent is called on it, so a test
// settles its hits before it goes on.
class SelectTest : public CatalogTest
{
  protected:
    void SetUp() override
    {
        CatalogTest::SetUp();
        // formulas load the reply script from the working directory
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_select_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The paths from here on are relative and land in the fresh directory only because the
        // chdir came first.
        ASSERT_EQ(mkdir("_FUNCTIONS", 0700), 0);
        FILE *script = fopen("_FUNCTIONS/quelvanix.lua", "w");
        fputs("-- formulas need no reply functions\n", script);
        fclose(script);
        // The formula check test compares result bytes with these two globals: yes for a value
        // that passes the formula, no for one that does not.
        yes = 1;
        no = 0;
        // Both pools are process globals. The first test that finds them null creates them and
        // later tests reuse them, so what a test leaves in them is visible to the next one.
        if (GLOBAL_SELECT_LIST == nullptr) f_init_select_lists(1000);
        if (GLOBAL_COL_TYPE_CHECK_LIST == nullptr) f_init_col_type_check_list();
        // Zeroing leaves login_user, qv_tag and L null. The login lambda below frees login_user
        // before its first assignment, and the cache test closes L only when it is not null. The
        // nonzero defaults must therefore follow this line.
        memset(&session_, 0, sizeof session_);
        session_.is_internal = QV_NO;
        session_.select_father_pos = -1;
        saved_cache_ = CACHE;
    }
    void TearDown() override
    {
        for (CELL_ARRAY *w : words_) f_cell_array_drop(w);
        f_drop_col_type_check_cache(QV_NO);
        // A null view drops the entries of whatever view. Several tests store a reply for the text
        // "select a from v", and one left behind could answer a lookup in the next test that
        // expects a miss.
        f_drop_cache(nullptr, QV_NO);
        CACHE = saved_cache_;
        // rmdir takes only empty directories, so the script goes first, then its folder. Both
        // paths are relative, so this has to happen before the chdir back, after which the
        // temporary directory itself can go.
        remove("_FUNCTIONS/quelvanix.lua");
        rmdir("_FUNCTIONS");
        EXPECT_EQ(chdir(old_dir_.c_str()), 0);
        rmdir(dir_.c_str());
        CatalogTest::TearDown();
    }
    // the statement's words, kept until the test ends
    CELL_ARRAY *keep_words(const std::vector<std::string> &w)
    {
        CELL_ARRAY *c = f_sel_text_list("SQL_PARSING");
        for (size_t i = 0; i < w.size(); i++) f_cell_array_put_string(c, (unsigned int)i, w[i].c_str());
        words_.push_back(c);
        return c;
    }
    // This form leaves the splitting to words(). The list form above stores each element as one
    // cell unchanged, which lets a test pass a word that contains blanks or marker bytes.
    CELL_ARRAY *keep_words(const std::string &sql)
    {
        CELL_ARRAY *c = words(sql);
        words_.push_back(c);
        return c;
    }
    // a delete-like statement on table t: the where clause starts at word 3
    WHERE *table_where(TABLE *t, const std::string &sql, unsigned int *err)
    {
        // The statement record lives on the stack and is gone on return, while callers go on using
        // the WHERE, so nothing they read later may go through this record. A WHERE that is not
        // null belongs to the caller, who ends it with f_drop_where.
        SELECT stmt;
        f_select_init_plain(&stmt, keep_words(sql), t);
        *err = 0;
        // Words count from 0: in "delete t where a = 'x'" the words delete, t and where are 0 to
        // 2, so the first condition starts at 3. The word count is the exclusive end.
        return f_where(&stmt, 3, f_sel_word_count(stmt.pSQL_WORDS), nullptr, err);
    }
    TABLE *table_abc()
    {
        ok("create table t (a text, b text)");
        TABLE *t = table("t");
        // Column b repeats '1', so it has two distinct values over three lines, while a has three.
        put_lines(t, {{"x", "1"}, {"y", "2"}, {"z", "1"}});
        return t;
    }
    unsigned int ival(const char *col_type_name, const char *text)
    {
        COL_TYPE *ct = col_type(col_type_name);
        CELL cell;
        f_cell_init_o(&cell, QV_YES, QV_YES);
        // The number comes from the value map of the named column type. A column declared as plain
        // text has a type of its own, named sys#type#table#column, as in sys#type#t#a.
        unsigned int v = f_ind_str_to_ival_read_only(&cell, text, ct->pind_val_to_ival);
        f_cell_drop_o(&cell);
        return v;
    }
    // a finished select of that text: a cache entry with the reply r
    SELECT *entry(const std::string &text, int view_pos, const char *r, int driver = 0)
    {
        // The version must be set before the record is taken, because a stored reply answers only
        // lookups made with the same driver version.
        session_.driver_version = driver;
        // The key is handed over to the record and not freed here, whereas lookup frees the key it
        // made for itself.
        SELECT *psel = f_take_select(&session_, f_get_hash_from_SQL(nullptr, QV_NO, text.c_str()),
                                     text.c_str(), nullptr, nullptr);
        psel->view_pos = view_pos;
        f_select_set_response(psel, f_low_init_string(r));
        psel->exe_count = 1;
        // Finishing with QV_STATUS_VALID keeps the record as a cache entry, where f_drop_select
        // would release its slot. The returned pointer therefore stays good for comparing with
        // later hits.
        f_drop_select2(psel, QV_STATUS_VALID, QV_NO);
        return psel;
    }
    SELECT *lookup(const std::string &text, int driver = 0)
    {
        char *key = f_get_hash_from_SQL(nullptr, QV_NO, text.c_str());
        session_.driver_version = driver;
        SELECT *hit = f_get_select_from_hash(key, text.c_str(), &session_);
        f_low_free_string(key);
        return hit;
    }

    SQL_PARAM session_;
    std::string old_dir_, dir_;
    std::vector<CELL_ARRAY *> words_;
    unsigned int saved_cache_ = QV_YES;
};

// ---------------------------------------------------------------- where

TEST_F(SelectTest, WhereConditionsGetTheirKindOperatorNegationAndIvals)
{
    TABLE *t = table_abc();
    // The expected numbers are looked up, not written out, so the cases do not depend on the order
    // in which values were numbered at load.
    const unsigned int x = ival("sys#type#t#a", "x"), y = ival("sys#type#t#a", "y");
    struct Case {
        std::string where;
        std::vector<int> types, ops, nots;
        std::vector<std::vector<unsigned int>> ivals;
    };
    // The nin case has the same operator code 2 as in and differs only in its negation code, 7777
    // against 8888. In the list of four, the second 'y' keeps its place but is expected as
    // IVAL_NOT_FOUND, so the list still has four numbers and y is counted once. The like and
    // formula cases carry no value numbers.
    const Case cases[] = {
        {"a = 'x' and b in ('1','2')",
         {1, 1},
         {1, 2},
         {8888, 8888},
         {{x}, {ival("sys#type#t#b", "1"), ival("sys#type#t#b", "2")}}},
        {"a nin ('x')", {1}, {2}, {7777}, {{x}}},
        // absent value 6, a repeat counts once, null 4
        {"a in ('y','nosuch','y','null')",
         {1},
         {2},
         {8888},
         {{y, IVAL_NOT_FOUND, IVAL_NOT_FOUND, IVAL_NULL}}},
        {"a like 'x%'", {1}, {3}, {8888}, {{}}},
        {"tostring ( a ) > '3'", {2}, {4}, {8888}, {{}}},
    };
    for (const Case &c : cases) {
        unsigned int err = 0;
        WHERE *w = table_where(t, "delete t where " + c.where, &err);
        ASSERT_NE(w, nullptr) << c.where << " -> " << err;
        // This has to be an assertion, because the loop below indexes the expectation vectors by
        // the record's own length.
        ASSERT_EQ(w->where_len, c.types.size()) << c.where;
        for (unsigned int k = 0; k < w->where_len; k++) {
            EXPECT_EQ(f_sel_int(w->pwhere_col_pos_to_where_type, k), c.types[k]) << c.where;
            EXPECT_EQ(f_sel_int(w->pwhere_col_pos_to_where_op, k), c.ops[k]) << c.where;
            EXPECT_EQ(f_sel_int(w->pwhere_col_pos_to_is_not, k), c.nots[k]) << c.where;
            EXPECT_EQ(f_where_ivals(w, k), c.ivals[k]) << c.where;
        }
        f_drop_where(w);
    }
    unsigned int err = 0;
    WHERE *w = table_where(t, "delete t where tostring ( a ) > '3'", &err);
    ASSERT_NE(w, nullptr);
    // The column name a is replaced by the variable x and the condition becomes a Lua return
    // statement, so the text no longer depends on which column was named.
    EXPECT_EQ(f_sel_text(w->pwhere_col_pos_to_text, 0), "return tostring ( x ) > '3'");
    f_drop_where(w);
}

TEST_F(SelectTest, AnUnfinishedConditionIsRefusedNeverDropped)
{
    TABLE *t = table_abc();
    // The texts break off after an operator, inside a value list, after "and", after a column name
    // and inside a formula. For "a = 'x' and", keeping just the complete part would make the
    // delete act on a = 'x' alone, so the whole clause has to be refused with the one error code.
    for (const char *where : {"a =", "a in (", "a in ('x'", "a = 'x' and", "a = 'x' and b", "tostring ( a"}) {
        unsigned int err = 0;
        EXPECT_EQ(table_where(t, std::string("delete t where ") + where, &err), nullptr) << where;
        EXPECT_EQ(err, (unsigned int)QV_ERR_VALUE_LIST_UNFINISHED) << where;
    }
}

TEST_F(SelectTest, AConditionOnAnotherViewPastesItsValuesAsQuotedLiterals)
{
    // Both tables have a column of the type shop. It ties the two views together: the condition on
    // cv is turned into a select of the shops whose clients match.
    ok("create col_type shop as text");
    ok("create table sales (shop shop, amount text)");
    ok("create table clients (shop shop, country text)");
    ok("create view sv as select * from sales");
    ok("create view cv as select * from clients");
    SELECT stmt;
    // The value goes in as one ready-made word, so the marker byte and the text after it reach
    // f_where unsplit.
    const std::string evil = std::string("fr") + double_quote_symbol + " or 1=1 --";
    f_select_init_plain(&stmt,
                        keep_words({"select", "shop", "from", "sv", "where", "cv!", ".", "country", "in", "(",
                                    "'de'", ",", "'" + evil + "'", ")"}),
                        nullptr);
    stmt.pview = view("sv");
    stmt.view_pos = (int)stmt.pview->view_pos;
    unsigned int err = 0;
    // The words are numbered from 0: "cv!" is word 5 and the closing parenthesis word 13, so 14 is
    // the exclusive end.
    WHERE *w = f_where(&stmt, 5, 14, nullptr, &err);
    ASSERT_NE(w, nullptr) << err;
    // The exclamation mark after cv survives only in this type; the generated text below names the
    // view as plain cv.
    EXPECT_EQ(f_sel_int(w->pwhere_col_pos_to_where_type, 0), WHERE_TYPE_OTHER_VIEW_NOT);
    EXPECT_EQ(f_sel_text(w->pwhere_col_pos_to_text, 0),
              "SELECT shop,COUNT(shop) FROM cv WHERE country in ( 'de' , '" + evil + "' ) GROUP BY shop")
        << "the quote inside the value stays the marker byte, so the value cannot end its literal";
    f_drop_where(w);
    // a delete names no view: a condition on another view is refused
    TABLE *t = table("sales");
    EXPECT_EQ(table_where(t, "delete sales where cv . country = 'fr'", &err), nullptr);
    EXPECT_EQ(err, (unsigned int)QV_ERR_CONDITION_NEEDS_VIEW);
}

TEST_F(SelectTest, ColumnInfosDoubleWhenAskedOnePastTheEnd)
{
    COL_INFOS *infos = f_col_infos_factory();
    std::vector<unsigned int> caps;
    for (unsigned int pos = 0; pos < 5; pos++) {
        f_col_infos_get(infos, pos)->col_pos = (int)pos;
        // Positions 0 and 1 fit the first capacity of 2. Position 2 doubles it to 4, position 3
        // still fits, and position 4 doubles it to 8.
        caps.push_back(infos->init_len);
    }
    EXPECT_EQ(caps, (std::vector<unsigned int>{2, 2, 4, 4, 8}));
    // Reading the five entries back shows that growing keeps what was already stored. Position 7
    // then lies inside the capacity of 8 but was never written here.
    for (unsigned int pos = 0; pos < 5; pos++) EXPECT_EQ(f_col_infos_get(infos, pos)->col_pos, (int)pos);
    EXPECT_EQ(f_col_infos_get(infos, 7)->col_pos, -1) << "new entries are initialised";
    f_col_infos_drop(infos);
}

TEST_F(SelectTest, GroupByColumnsAndTheirErrors)
{
    ok("create table g (a text, b text)");
    ok("create view gv as select * from g");
    SELECT *psel = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
    psel->pview = view("gv");
    psel->view_pos = (int)psel->pview->view_pos;
    struct Case {
        std::vector<std::string> words;
        unsigned int err, count;
    };
    const Case cases[] = {{{"a", ",", "b"}, 0, 2},
                          {{"a", "b"}, QV_ERR_GROUP_BY_SEPARATOR, 0},
                          {{"a", ",", "nosuch"}, QV_ERR_UNKNOWN_COLUMN, 0}};
    for (const Case &c : cases) {
        unsigned int err = 0;
        GROUP_BY *g = f_gby_words(psel, c.words, &err);
        EXPECT_EQ(err, c.err);
        // A refused list may give no record, so the count is checked only when there is one, while
        // f_drop_gby is called either way.
        if (g != nullptr) {
            EXPECT_EQ(g->gby_col_count, c.count);
        }
        f_drop_gby(g);
    }
    ALLOW_GROUP_BY_ERROR = 'y';
    unsigned int err = 0;
    GROUP_BY *g = f_gby_words(psel, {"nosuch", ",", "b"}, &err);
    // The setting goes back before the assertion, because a failed ASSERT leaves the test at once
    // and would leave the tolerant mode on for later tests.
    ALLOW_GROUP_BY_ERROR = 'n';
    ASSERT_NE(g, nullptr);
    // With the tolerant mode on, the unknown column is skipped and not refused: of "nosuch , b"
    // only b is counted, and position 0, that of nosuch, is remembered as ignored.
    EXPECT_EQ(g->gby_col_count, 1u);
    EXPECT_EQ(psel->sel_col_pos_ignored, 0);
    f_drop_gby(g);
    f_drop_select(psel);
}

// ---------------------------------------------------------------- value checks

TEST_F(SelectTest, AFormulaCheckHoldsOneBytePerValueNotPerLine)
{
    ok("create table f (a text)");
    TABLE *t = table("f");
    // The letters cycle with i % 3, which gives a hundred lines for each of a, b and c.
    for (int i = 0; i < 300; i++) put_lines(t, {{std::string(1, (char)('a' + i % 3))}});
    unsigned int err = 0;
    WHERE *w = table_where(t, "delete f where tostring ( a ) >= 'b'", &err);
    ASSERT_NE(w, nullptr) << err;
    COL_TYPE_CHECK *c = f_create_col_type_check(w, 0, WHERE_TYPE_FORMULA, QV_YES);
    ASSERT_NE(c, nullptr);
    // The result is indexed by value number. The numbers below IVAL_FIRST are reserved and stay at
    // no, then comes one byte for each of the three values, however many lines hold them.
    EXPECT_EQ(c->len, IVAL_FIRST + 3) << "three values, three hundred lines";
    EXPECT_EQ(c->result[ival("sys#type#f#a", "a")], (char)no);
    EXPECT_EQ(c->result[ival("sys#type#f#a", "b")], (char)yes);
    EXPECT_EQ(c->result[ival("sys#type#f#a", "c")], (char)yes);
    for (unsigned int v = 0; v < IVAL_FIRST; v++) EXPECT_EQ(c->result[v], (char)no) << "reserved ival " << v;
    unsigned int same = QV_NO;
    // Asking again with the same type and formula returns the same record and adds a second
    // holder, which is why two releases follow.
    COL_TYPE_CHECK *again = f_get_col_type_check(c->col_type_pos_mutex, c->formula_mutex, QV_YES, &same);
    EXPECT_EQ(again, c);
    EXPECT_EQ(same, (unsigned int)QV_YES);
    f_release_col_type_check(again);
    f_release_col_type_check(c);
    f_drop_where(w);
}

TEST_F(SelectTest, ACheckBeingComputedIsWaitedForAndSharedOnce)
{
    ok("create col_type k as text");
    unsigned int pos = col_type("k")->col_type_pos, same_a = 0, same_b = 0;
    COL_TYPE_CHECK *a = f_get_col_type_check(pos, "return x == 'k'", QV_YES, &same_a);
    ASSERT_EQ(same_a, (unsigned int)QV_NO) << "the first asker computes";
    std::atomic<COL_TYPE_CHECK *> b{nullptr};
    std::thread waiter([&] { b = f_get_col_type_check(pos, "return x == 'k'", QV_YES, &same_b); });
    // The pause gives the waiter time to reach its wait. On a slow machine b would be null here
    // without any waiting, so the log line checked below is what shows that the second asker
    // really waited.
    usleep(250000);
    EXPECT_EQ(b.load(), nullptr) << "the second asker waits while the check is computed";
    // Status 1 publishes the finished check and lets the waiter go on. The test reads same_b only
    // after the join, so the two threads never touch it at once.
    f_set_col_type_check_status(a, 1);
    waiter.join();
    EXPECT_EQ(b.load(), a);
    EXPECT_EQ(same_b, (unsigned int)QV_YES);
    EXPECT_TRUE(logged("same col_type_check found (waiting)"));
    f_release_col_type_check(b);
    f_release_col_type_check(a);
}

TEST_F(SelectTest, AFailedCheckReleasesItsWaitersWhoComputeTheirOwn)
{
    ok("create col_type k as text");
    unsigned int pos = col_type("k")->col_type_pos, same_a = 0, same_b = 0;
    COL_TYPE_CHECK *a = f_get_col_type_check(pos, "return boom", QV_YES, &same_a);
    std::atomic<COL_TYPE_CHECK *> b{nullptr};
    std::thread waiter([&] { b = f_get_col_type_check(pos, "return boom", QV_YES, &same_b); });
    usleep(250000);
    // The computing thread gives up while it still holds its check. This must wake the waiter too,
    // or the join below would never return; the record itself still needs its own release
    // afterwards.
    f_set_col_type_check_status(a, QV_STATUS_RELEASED);
    waiter.join();
    ASSERT_NE(b.load(), nullptr);
    EXPECT_NE(b.load(), a) << "the failed check is passed over";
    EXPECT_EQ(same_b, (unsigned int)QV_NO) << "and the waiter computes a new one";
    f_release_col_type_check(a);
    // This check is never computed either. Marking it released before letting go keeps a later
    // asker from waiting for a result that will not come.
    f_set_col_type_check_status(b, QV_STATUS_RELEASED);
    f_release_col_type_check(b);
}

TEST_F(SelectTest, AFlaggedPoolKeepsTheBytesOfChecksStillHeld)
{
    ok("create col_type k as text");
    unsigned int pos = col_type("k")->col_type_pos, same = 0;
    COL_TYPE_CHECK *held = f_get_col_type_check(pos, "return true", QV_YES, &same);
    f_set_col_type_check_status(held, 1);
    for (unsigned int form : {QV_YES, QV_NO}) {
        // Both forms of the drop must leave a held check's status and formula alone and only stop
        // offering it. In the second round the drop must also retire the fresh check of the first
        // round, or the same question would find that one and same would be yes.
        f_drop_col_type_check_cache(form);
        EXPECT_EQ(held->status_mutex, 1u) << form;
        EXPECT_EQ(held->formula_mutex != nullptr, true) << "a running statement still reads it";
        COL_TYPE_CHECK *fresh = f_get_col_type_check(pos, "return true", QV_YES, &same);
        EXPECT_NE(fresh, held) << "its slot is not taken while it is held";
        EXPECT_EQ(same, (unsigned int)QV_NO);
        f_set_col_type_check_status(fresh, 1);
        f_release_col_type_check(fresh);
    }
    f_release_col_type_check(held);
    EXPECT_EQ(held->status_mutex, (unsigned int)QV_STATUS_RELEASED)
        << "its last holder let go of a dirty check";
}

TEST_F(SelectTest, PrivateChecksAreNeverShared)
{
    ok("create col_type k as text");
    unsigned int pos = col_type("k")->col_type_pos, same = 0;
    COL_TYPE_CHECK *a = f_get_col_type_check(pos, "return true", QV_NO, &same);
    // The first check is finished before the second request, so a shared one would be offered
    // right away. With QV_NO the second request still gets a record of its own.
    f_set_col_type_check_status(a, 1);
    COL_TYPE_CHECK *b = f_get_col_type_check(pos, "return true", QV_NO, &same);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->col_type_check_pos, -1);
    EXPECT_EQ(same, (unsigned int)QV_NO);
    f_release_col_type_check(a);
    f_release_col_type_check(b);
}

// ---------------------------------------------------------------- reply cache

TEST_F(SelectTest, TheSameTextIsAnsweredFromTheCacheAndOnlyIt)
{
    SELECT *e = entry("select a from v", 3, "r1");
    SELECT *hit = lookup("select a from v");
    ASSERT_EQ(hit, e);
    EXPECT_STREQ(f_select_response(hit), "r1");
    f_status_select(hit, QV_STATUS_VALID); // sent
    EXPECT_EQ(lookup("select a from v "), nullptr) << "one more blank is another text";
    EXPECT_EQ(lookup("select a from v", 2), nullptr) << "another driver version";
    f_no_cache(e);
    // Calling lookup without a version sets the driver back to 0, the version of the entry, so
    // this miss comes from f_no_cache and not from the lookup with version 2 before it.
    EXPECT_EQ(lookup("select a from v"), nullptr);
}

TEST_F(SelectTest, ACachedReplyAnswersOnlySessionsOfTheSameEndUser)
{
    // The session owns its login name: the old one is freed and the new one copied in. The
    // login(nullptr) that ends the test frees the last name.
    auto login = [&](const char *name) {
        f_low_free_string(session_.login_user);
        session_.login_user = name != nullptr ? f_low_init_string(name) : nullptr;
    };
    ok("create col_type end_user as text");
    ok("create col_type region as text");
    // A login is treated as an end user when it stands in a column of type end_user. At first that
    // holds for ann and bob, but not for admin or cid.
    ok("create table grants (who end_user, region region)");
    put_lines(table("grants"), {{"ann", "north"}, {"bob", "south"}});
    const std::string sql = "select a from v";
    login("ann");
    SELECT *of_ann = entry(sql, 3, "ann's reply");
    ASSERT_EQ(lookup(sql), of_ann) << "another session of ann";
    f_status_select(of_ann, QV_STATUS_VALID); // sent
    // The cast gives the three list elements one common type; a bare nullptr would keep the
    // compiler from deducing the list.
    for (const char *other : {"bob", "admin", (const char *)nullptr}) {
        login(other);
        EXPECT_EQ(lookup(sql), nullptr) << (other != nullptr ? other : "no login");
    }
    // sessions of no end user see alike: they share
    login("admin");
    // This is a second entry for the same text, beside the one of ann. Which of the two may answer
    // depends on who asks.
    SELECT *of_admin = entry(sql, 3, "the unrestricted reply");
    for (const char *other : {"admin", "cid", (const char *)nullptr}) {
        login(other);
        EXPECT_EQ(lookup(sql), of_admin) << (other != nullptr ? other : "no login");
        f_status_select(of_admin, QV_STATUS_VALID);
    }
    // cid becomes an end user: the unrestricted reply no longer answers cid
    put_lines(table("grants"), {{"cid", "north"}});
    login("cid");
    // The loop above answered this same login from of_admin. Only the new line in grants has
    // changed since, so whether a login is an end user is judged at lookup and not remembered from
    // before.
    EXPECT_EQ(lookup(sql), nullptr);
    login(nullptr);
}

TEST_F(SelectTest, TheCacheIsConsultedOnlyWhenAllowed)
{
    ok("create table t (x text)");
    ok("create view tv as select * from t");
    const std::string sql = "select x from tv";
    SELECT *e = entry(sql, (int)view("tv")->view_pos, "cached");
    QV_TAG tag;
    memset(&tag, 0, sizeof tag);
    struct Case {
        const char *what;
        unsigned int cache, no_cache_hint, internal;
        bool hit;
    };
    // The first case allows everything and each later one changes a single setting, so a miss can
    // be put down to that setting alone.
    const Case cases[] = {{"allowed", QV_YES, QV_NO, QV_NO, true},
                          {"no_cache hint", QV_YES, QV_YES, QV_NO, false},
                          {"CACHE n", QV_NO, QV_NO, QV_NO, false},
                          {"internal statement", QV_YES, QV_NO, QV_YES, false}};
    for (const Case &c : cases) {
        CACHE = c.cache;
        tag.no_cache = c.no_cache_hint;
        session_.qv_tag = &tag;
        session_.is_internal = c.internal;
        session_.driver_version = 0;
        unsigned int err = 0;
        SELECT *got = f_select(words(sql), &session_, nullptr, nullptr, nullptr, sql.c_str(), &err);
        if (c.hit) {
            EXPECT_EQ(got, e) << c.what;
            EXPECT_NE(got->exe_count, 0u) << c.what;
            f_status_select(got, QV_STATUS_VALID);
        } else { /* parsed and handed to the engine: a record of its own */
            EXPECT_NE(got, e) << c.what;
            if (got != nullptr) f_drop_select(got);
        }
    }
    // The tag is a local variable of this test, so the session must not keep its address after the
    // test ends.
    session_.qv_tag = nullptr;
    session_.is_internal = QV_NO;
    if (session_.L != nullptr) f_lua_close(session_.L); /* the replies' state, closed as a session does */
    session_.L = nullptr;
}

TEST_F(SelectTest, TextsWhoseKeysCollideGetTheirOwnReplies)
{
    char *(*real)(const char *) = f_reply_cache_key;
    f_reply_cache_key = [](const char *) { return f_low_init_string("0123456789ABCDEF"); };
    entry("select a from v", 3, "reply of a");
    EXPECT_EQ(lookup("select b from v"), nullptr) << "same key, other text: no shared reply";
    entry("select b from v", 3, "reply of b");
    // Both replies now sit under one key, so the lookup has to compare the texts and pass over
    // "reply of a" to find its own.
    SELECT *b = lookup("select b from v");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(f_select_response(b), "reply of b");
    f_status_select(b, QV_STATUS_VALID);
    f_reply_cache_key = real;
}

TEST_F(SelectTest, AViewRefreshDropsOnlyItsEntries)
{
    entry("select a from v3", 3, "r3");
    entry("select a from v4", 4, "r4");
    // No such view exists in the catalog. The drop picks the entries by view_pos, so a zeroed
    // record with position 3 and a name is enough, and the entry made with position 4 must
    // survive.
    VIEW fake;
    memset(&fake, 0, sizeof fake);
    fake.view_pos = 3;
    fake.view_name = (char *)"v3";
    f_drop_cache(&fake, QV_NO);
    EXPECT_EQ(lookup("select a from v3"), nullptr);
    SELECT *kept = lookup("select a from v4");
    ASSERT_NE(kept, nullptr);
    f_status_select(kept, QV_STATUS_VALID);
}

TEST_F(SelectTest, AReplyFinishedAcrossADropIsNoEntryButOlderEntriesStay)
{
    SELECT *older = entry("select a from v4", 4, "r4");
    session_.driver_version = 0;
    const std::string text = "select a from v3";
    SELECT *running = f_take_select(&session_, f_get_hash_from_SQL(nullptr, QV_NO, text.c_str()),
                                    text.c_str(), nullptr, nullptr);
    running->view_pos = 3;
    VIEW fake;
    memset(&fake, 0, sizeof fake);
    fake.view_pos = 3;
    fake.view_name = (char *)"v3";
    f_drop_cache(&fake, QV_NO); // v3 refreshed while its select runs
    f_select_set_response(running, f_low_init_string("r3, read before the refresh"));
    running->exe_count = 1;
    // The select finishes normally, but its view was dropped from the cache after it started. The
    // reply stays readable for its own sender, while the record counts as stale and is released
    // once sent.
    f_drop_select2(running, QV_STATUS_VALID, QV_NO);
    EXPECT_EQ(f_select_cache_is_stale(running), (unsigned int)QV_YES);
    EXPECT_EQ(lookup(text), nullptr) << "a reply older than the refresh is never offered";
    f_select_sent(running, QV_YES);
    EXPECT_EQ(running->status, (unsigned int)QV_STATUS_RELEASED) << "released once sent";
    SELECT *hit = lookup("select a from v4");
    ASSERT_EQ(hit, older) << "the entry of another view survived the drop";
    f_select_sent(hit, QV_YES);
    EXPECT_EQ(lookup("select a from v4"), older) << "and stays an entry after it is sent";
    // This settles the hit of the line before. The second argument says whether the reply may stay
    // cached: with QV_YES above it remained an entry, with QV_NO it ends here.
    f_select_sent(older, QV_NO); // sent by a statement that asked for no caching
    EXPECT_EQ(lookup("select a from v4"), nullptr);
}

TEST_F(SelectTest, AReplyBeingSentOutlivesTheDropOfItsEntry)
{
    SELECT *e = entry("select a from v", 3, "the reply");
    SELECT *hit = lookup("select a from v");
    ASSERT_EQ(hit, e);
    f_drop_cache(nullptr, QV_NO); // a refresh while the session sends
    EXPECT_STREQ(f_select_response(hit), "the reply") << "still readable by its sender";
    EXPECT_EQ(lookup("select a from v"), nullptr) << "but no longer an entry";
    // The slot number is read before the hit is settled, because settling releases the record.
    unsigned int slot = hit->select_pos;
    f_status_select(hit, QV_STATUS_VALID); // sent: now it goes
    EXPECT_EQ(hit->response, nullptr);
    EXPECT_EQ(hit->status, (unsigned int)QV_STATUS_RELEASED);
    SELECT *next = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(next->select_pos, slot) << "the released slot is taken again";
    f_drop_select(next);
}

// A drop of a view waits, and the clean of old refresh-online children skips, while a running
// select reads it or will read it in a later run (its own child, and the children of its
// partition views); a finished select (released or kept as a cache entry) and a slot taken
// again hold nothing.
TEST_F(SelectTest, ARunningSelectHoldsItsViewAndTheRefreshOnlineChildrenItReadsNext)
{
    const int children[] = {5, 7, 9};
    for (unsigned int end : {(unsigned int)QV_STATUS_RELEASED, (unsigned int)QV_STATUS_VALID}) {
        SELECT *running = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
        f_select_set_view_pos(running, 2);
        f_select_hold_child_views(running, children, 1);
        f_select_hold_child_views(running, children, 3); // the list replaces the earlier one
        EXPECT_EQ(f_select_reads_view(2), (unsigned int)QV_YES);
        for (int pos : children)
            EXPECT_EQ(f_select_reads_view((unsigned int)pos), (unsigned int)QV_YES)
                << "before its run: " << pos;
        // Position 6 lies between held children. Position 0 would show up if empty fields of a
        // record were taken for a view position.
        for (unsigned int pos : {0u, 6u}) EXPECT_EQ(f_select_reads_view(pos), (unsigned int)QV_NO) << pos;
        unsigned int slot = running->select_pos;
        if (end == QV_STATUS_RELEASED)
            f_drop_select(running);
        else
            f_drop_select2(running, QV_STATUS_VALID, QV_NO); // now a cache entry
        for (unsigned int pos : {0u, 2u, 5u, 7u, 9u})
            EXPECT_EQ(f_select_reads_view(pos), (unsigned int)QV_NO) << pos;
        // A cache entry does not give its slot back by itself, so the entry is dropped and the
        // check on a reused slot below is left to the released case.
        if (end == QV_STATUS_VALID) {
            f_drop_cache(nullptr, QV_NO);
            continue;
        }
        SELECT *next = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
        unsigned int next_slot = next->select_pos;
        bool holds = false;
        // This is gathered while next is still running, because only a running record counts as a
        // reader and only then would view positions left in the slot show.
        for (unsigned int pos : {0u, 2u, 5u, 7u, 9u}) holds = holds || f_select_reads_view(pos) == QV_YES;
        f_drop_select(next);
        EXPECT_EQ(next_slot, slot);
        EXPECT_FALSE(holds) << "a slot taken again holds no view";
    }
}

// ---------------------------------------------------------------- select pool

TEST_F(SelectTest, AFullPoolPushesOutCacheEntriesAndDiesOnlyWhenEverySlotRuns)
{
    // The threadsafe style runs the binary again for the death test instead of going on in a bare
    // fork, which matters in a process whose tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    f_free_select_lists();
    f_init_select_lists(4); // three usable slots
    // The entry takes one of the three usable slots, and r1 and r2 take the other two. r3 finds
    // none free and gets the slot of the entry. After that all three are running, so a fourth
    // request has nothing to push out.
    SELECT *cached = entry("select a from v", 3, "r");
    SELECT *r1 = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
    SELECT *r2 = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
    SELECT *r3 = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r3, cached) << "the cache entry made room";
    EXPECT_DEATH(f_take_select(&session_, nullptr, nullptr, nullptr, nullptr), "");
    for (SELECT *s : {r1, r2, r3}) f_drop_select(s);
    for (int i = 0; i < 1000; i++)
        f_drop_select(f_take_select(&session_, nullptr, nullptr, nullptr, nullptr));
    // After a thousand rounds of taking and dropping, the highest position used is still 3, so no
    // round used up a new slot.
    EXPECT_EQ(GLOBAL_SELECT_POS, 3u) << "released slots are reused";
    f_free_select_lists();
    // SetUp creates the pool only when it is null, so without this line later tests would run with
    // the small pool or none.
    f_init_select_lists(1000); // a fresh pool for the next tests
}

// ---------------------------------------------------------------- select items

TEST_F(SelectTest, OperatorKeywordsAndLuaVariables)
{
    struct Case {
        const char *word;
        int op, op2;
    };
    // Some words share their first code and are told apart only by the second: list and maxstr
    // both give 5, with 20 and 15, and uniquesoft and ival both give 8, with 9 and 12.
    const Case cases[] = {{"sum", 0, 7},   {"list", 5, 20}, {"maxstr", 5, 15}, {"uniquesoft", 8, 9},
                          {"ival", 8, 12}, {"p", 17, 17},   {"toto", 100, 7},  {"amount", 7, 7}};
    for (const Case &c : cases) {
        int op = 0, op2 = 0;
        f_get_op(c.word, &op, &op2);
        EXPECT_EQ(op, c.op) << c.word;
        EXPECT_EQ(op2, c.op2) << c.word;
    }
    // f_lua_var rewrites the text in place, so it needs a writable array. Each sign turns into one
    // underscore, as x*'a' becomes x__a, and the closing parenthesis at the end is dropped.
    char text[] = "sum(t.x*'a',b/c)";
    f_lua_var(text);
    EXPECT_STREQ(text, "sum_t_x__a__b_c");
}

TEST_F(SelectTest, OperatorColumnsAreReusedOnlyForTheIdenticalText)
{
    // The names are chosen to clash: t . x and the column t_x both come out as t_x when signs turn
    // into underscores. They are different columns, so their operators need two distinct Lua
    // variables.
    ok("create table t (x text, t_x text, n text)");
    ok("create view tv as select * from t");
    struct Case {
        std::string item;
        unsigned int internal, op_cols;
        unsigned int err;
    };
    // A repeated count ( x ) is computed once for a client statement but kept as two columns for
    // an internal one. The two spellings of a distinct count in the fourth case share one column.
    const Case cases[] = {
        {"count ( t . x ) + count ( t_x )", QV_NO, 2, 0},
        {"count ( x ) / count ( x )", QV_NO, 1, 0},
        {"count ( x ) / count ( x )", QV_YES, 2, 0},
        {"count ( distinct x ) + countdistinct ( x )", QV_NO, 1, 0},
        {"unique ( x ) + count ( n )", QV_NO, 0, QV_ERR_UNIQUE_OPERATOR_COMBINED},
        {"count x", QV_NO, 0, QV_ERR_OPERATOR_PARENS},
        {"sum ( x )", QV_NO, 0, QV_ERR_SUM_OF_TEXT},
        {"count ( nosuch )", QV_NO, 0, QV_ERR_UNKNOWN_COLUMN},
    };
    for (const Case &c : cases) {
        session_.is_internal = c.internal;
        SELECT *psel = f_take_select(&session_, nullptr, nullptr, nullptr, nullptr);
        psel->pview = view("tv");
        // These words are not put into words_: they are handed to the record and go with it in
        // f_drop_select.
        psel->pSQL_WORDS = words(c.item);
        unsigned int is_exp = QV_NO, err = 0;
        // This local variable hides the helper ok() for the rest of the loop body.
        unsigned int ok = f_check_formula(psel, 0, f_sel_word_count(psel->pSQL_WORDS), &is_exp, &err);
        EXPECT_EQ(err, c.err) << c.item;
        if (ok == QV_YES) {
            EXPECT_EQ(psel->op_col_count, c.op_cols) << c.item;
            if (psel->op_col_count == 2) {
                EXPECT_STRNE(f_col_infos_get(psel->pop_col_pos_to_infos, 0)->lua_var,
                             f_col_infos_get(psel->pop_col_pos_to_infos, 1)->lua_var)
                    << c.item << ": two columns, two Lua variables";
            }
        }
        f_drop_select(psel);
    }
    session_.is_internal = QV_NO;
}

TEST_F(SelectTest, AStatementThatIsNoSelectIsRefused)
{
    ok("create table t (x text)");
    ok("create view tv as select * from t");
    unsigned int err = 0;
    // The statement proper starts after the pre_sql block, at selectx. That word begins with
    // select, so comparing just the first letters would wrongly accept it.
    EXPECT_EQ(f_select(words("__pre_sql_start__ x __pre_sql_end__ selectx x from tv"), &session_, nullptr,
                       nullptr, nullptr, "selectx x from tv", &err),
              nullptr);
    EXPECT_EQ(err, (unsigned int)QV_ERR_NOT_SELECT);
}

// ---------------------------------------------------------------- delete

TEST_F(SelectTest, DeleteCodesThatNoClientTextReaches)
{
    TABLE *t = table_abc();
    unsigned int err = 0;
    EXPECT_EQ(f_delete(keep_words("remove t where a = 'x'"), &err, nullptr), nullptr);
    EXPECT_EQ(err, (unsigned int)QV_ERR_NOT_DELETE);
    // A refused delete must not leave a condition registered on the table; -1 means there is none.
    EXPECT_EQ(t->where_pos_delete, -1);
}

TEST_F(SelectTest, ATableWhoseViewFeedsATurboRefusesDeletes)
{
    TABLE *t = table_abc();
    ok("create view tv as select * from t");
    // a turbo linked to the view (turbos are made by their own statement)
    unsigned int pos = GLOBAL_OBJECT_POS++;
    // The turbo is entered by hand in the global object lists, with a type, a valid status and the
    // name of the linked view. The lines at the end of the test take it out again, so that no
    // later code meets a half-made object.
    GLOBAL_OBJECT_TYPE_LIST[pos] = OBJ_TURBO;
    TURBO *turbo = &GLOBAL_TURBO_LIST[pos];
    memset(turbo, 0, sizeof *turbo);
    turbo->status = QV_STATUS_VALID;
    turbo->linked_views_name = f_sel_text_list("TURBO.LINKED_VIEWS");
    f_cell_array_put_string(turbo->linked_views_name, 0, "tv");
    turbo->linked_tables_count = 1;
    unsigned int err = 0;
    EXPECT_EQ(f_delete(keep_words("delete t where a = 'x'"), &err, nullptr), nullptr);
    EXPECT_EQ(err, (unsigned int)QV_ERR_VIEW_LINKED_TO_TURBO);
    EXPECT_EQ(t->where_pos_delete, -1) << "the table is unchanged";
    f_cell_array_drop(turbo->linked_views_name);
    turbo->linked_views_name = nullptr;
    turbo->status = QV_STATUS_RELEASED;
    GLOBAL_OBJECT_TYPE_LIST[pos] = OBJ_FREE;
}

TEST_F(SelectTest, WhereRangesCoverEveryLineOnceWithAtMostOneThreadPerCpu)
{
    ok("create table r (a text)");
    TABLE *t = table("r");
    // The hits are at i = 0, 7, 14 and so on up to 994, which makes 142 + 1 = 143 lines.
    for (int i = 0; i < 1000; i++) put_lines(t, {{i % 7 == 0 ? "hit" : "miss"}});
    unsigned int saved_cpu = CPU_COUNT, saved_level = DEBUG_FUNCTION[QV_LOG_WHERE_RUN];
    // With 20 CPUs, 1,010 positions give 50.5 each, rounded up to 51. Nineteen ranges cover 969
    // positions and the twentieth the last 41, so the rounding must neither lose the tail nor read
    // past it.
    CPU_COUNT = 20;
    DEBUG_FUNCTION[QV_LOG_WHERE_RUN] = 0;
    for (bool inline_run : {false, true}) {
        // The second round runs the same condition with this variable set, and must find exactly
        // the same lines as the first.
        if (inline_run) setenv("VALGRIND_ON_EL_CAPITAN", "1", 1);
        unsigned int err = 0;
        WHERE *w = table_where(t, "delete r where a = 'hit'", &err);
        ASSERT_NE(f_where_run(w, &err), nullptr) << err;
        EXPECT_EQ(w->irel_count, 143u);
        unsigned int prev = 0;
        for (unsigned int i = 0; i < w->irel_count; i++) {
            unsigned int line = f_array_get(w->pirel_list, i);
            EXPECT_EQ((line - IVAL_FIRST) % 7, 0u);
            // Strictly ascending positions rule out a line found twice. Together with the count of
            // 143 and the test on multiples of 7, this proves that each hit is listed exactly
            // once.
            EXPECT_TRUE(i == 0 || line > prev) << "ascending";
            prev = line;
        }
        f_drop_where(w);
        unsetenv("VALGRIND_ON_EL_CAPITAN");
    }
    EXPECT_TRUE(logged("thread_count : 20 start")) << "1,010 lines: ranges of 51, twenty threads";
    CPU_COUNT = saved_cpu;
    DEBUG_FUNCTION[QV_LOG_WHERE_RUN] = saved_level;
}

} // namespace
