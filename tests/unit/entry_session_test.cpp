// Session pool: taking, resetting, freeing and reusing slots, the running-session
// limit, pool exhaustion, the thread lookups, and concurrent takers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "entry/entry.h"
#include "entry_test_env.h"
#include "runtime/runtime.h"

namespace
{

using namespace std::chrono_literals;

// The pool lives in process-wide globals, so each test swaps in a pool of its own and puts the
// former one back. Nothing else in the process may use the pool while a test of this fixture runs.
class SessionPool : public ::testing::Test
{
  protected:
    // the test pools stand in for the process pool other suites use
    void SetUp() override
    {
        entry_test_storage_ready();
        // The values are filled in by position, so their order must match the fields of
        // saved_pool. They are taken before make_pool, which sets up a new list in the same
        // globals.
        saved_pool = {GLOBAL_SQL_PARAM_LIST, GLOBAL_SQL_THREAD_LIST,
                      GLOBAL_JUMP_BUF_LIST,  GLOBAL_SQL_PARAM_POS,
                      SESSION_POS,           FOREGROUND_ACTIVE_SQL_PARAM_POS.load()};
        make_pool(64);
    }
    void TearDown() override
    {
        // The test pool has to go first: drop_pool works through the globals, and after the
        // restore it would free the former pool instead.
        drop_pool();
        GLOBAL_SQL_PARAM_LIST = saved_pool.list;
        GLOBAL_SQL_THREAD_LIST = saved_pool.threads;
        GLOBAL_JUMP_BUF_LIST = saved_pool.jumps;
        GLOBAL_SQL_PARAM_POS = saved_pool.pos;
        SESSION_POS = saved_pool.session_pos;
        FOREGROUND_ACTIVE_SQL_PARAM_POS = saved_pool.foreground;
    }

    // Only one earlier length and security setting can be kept, so each call must be matched by
    // drop_pool before the next. A second call in a row would save the test's own values as the
    // ones to restore.
    void make_pool(unsigned int len)
    {
        entry_test_storage_ready();
        saved_len = GLOBAL_SQL_PARAM_LEN;
        saved_security = SESSION_SECURITY;
        // With 'y' the limit on running sessions applies; a test that wants it off sets 'n'
        // afterwards, and drop_pool restores the former value.
        SESSION_SECURITY = 'y';
        // The length has to be in place before the list is built, since it sets how many slots the
        // pool can give.
        GLOBAL_SQL_PARAM_LEN = len;
        f_init_sql_param_list();
    }
    void drop_pool()
    {
        // GLOBAL_SQL_PARAM_POS is a high mark, one past the highest slot taken so far, and does
        // not fall when a slot is freed. Slots below it may therefore already be free and are
        // skipped, so that nothing is released twice.
        for (unsigned int i = 0; i < GLOBAL_SQL_PARAM_POS; i++)
            if (GLOBAL_SQL_PARAM_LIST[i].status != QV_STATUS_FREE)
                f_drop_sql_param(&GLOBAL_SQL_PARAM_LIST[i]);
        f_free_sql_param_list();
        GLOBAL_SQL_PARAM_LEN = saved_len;
        SESSION_SECURITY = saved_security;
    }
    // takes n client slots (limit not applied) and marks the first `running` of them running
    std::vector<SQL_PARAM *> take(int n, int running = 0)
    {
        std::vector<SQL_PARAM *> out;
        for (int k = 0; k < n; k++) {
            SQL_PARAM *p = f_get_sql_param(QV_NO);
            EXPECT_NE(p, nullptr);
            // The running slots come first and the rest stay idle: take(31, 29) gives 29 running
            // and 2 idle ones.
            if (k < running) f_set_status(p, QV_STATUS_RUNNING);
            out.push_back(p);
        }
        return out;
    }

    unsigned int saved_len = 0;
    char saved_security = 'y';
    struct {
        SQL_PARAM *list;
        pthread_t *threads;
        jmp_buf *jumps;
        unsigned int pos, session_pos;
        int foreground;
    } saved_pool{};
};

TEST_F(SessionPool, NewSlotIsIdleWithoutRightsAndWithFreshStatementState)
{
    SQL_PARAM *p = f_get_sql_param(QV_YES);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->status, (unsigned int)QV_STATUS_IDLE);
    EXPECT_EQ(p->sql_param_pos, 0u);
    EXPECT_EQ(GLOBAL_SQL_PARAM_POS, 1u);
    EXPECT_EQ(p->can_read, QV_NO);
    EXPECT_EQ(p->can_write, QV_NO);
    EXPECT_EQ(p->driver_version, 0);
    EXPECT_EQ(p->buffer_len, 10000u);
    EXPECT_NE(p->buffer, nullptr);
    EXPECT_NE(p->pSQL, nullptr);
    EXPECT_EQ(p->SQL, nullptr);
    EXPECT_EQ(p->result, nullptr);
    EXPECT_EQ(p->select_pos, -1);
    EXPECT_EQ(p->select_father_pos, -1);
    EXPECT_EQ(p->is_internal, QV_NO);
    EXPECT_EQ(p->is_last, QV_YES);
    // The count is -1 until f_start_session sets it to 0, which tells a slot with no session
    // started from one with no successes yet.
    EXPECT_EQ(p->sql_ok_count, -1);
    EXPECT_EQ(p->_SQL_values_poss_len, -1);
    EXPECT_EQ(p->cpu_count, CPU_COUNT);
    EXPECT_EQ(p->L, nullptr);
    EXPECT_EQ(p->error_alloweds_len, 0);
    ASSERT_NE(p->qv_tag, nullptr);
    EXPECT_EQ(p->qv_tag->explain, QV_NO);
    EXPECT_EQ(p->qv_tag->logs, nullptr);
    f_drop_sql_param(p);
    EXPECT_EQ(p->status, (unsigned int)QV_STATUS_FREE);
}

TEST_F(SessionPool, FreedSlotIsReusedWithItsBufferSizeANewNumberAndNoRights)
{
    std::vector<SQL_PARAM *> slots = take(3);
    SQL_PARAM *middle = slots[1];
    int old_num = middle->session_num;
    // Rights and driver version are set to values other than the defaults, so the checks below
    // prove that taking the slot again clears them.
    middle->can_read = middle->can_write = QV_YES;
    middle->driver_version = 1;
    f_drop_sql_param(middle);
    // This is set after the drop, when the slot holds no buffer, so the number is only the size
    // the next taker's buffer will get.
    middle->buffer_len = 20000; // a reused slot keeps the size it had

    SQL_PARAM *again = f_get_sql_param(QV_YES);
    ASSERT_EQ(again, middle); // the first free slot below the mark
    EXPECT_EQ(again->sql_param_pos, 1u);
    // Reusing a slot below the mark leaves the mark at 3.
    EXPECT_EQ(GLOBAL_SQL_PARAM_POS, 3u);
    EXPECT_EQ(again->buffer_len, 20000u);
    EXPECT_GT(again->session_num, old_num);
    EXPECT_EQ(again->can_read, QV_NO);
    EXPECT_EQ(again->can_write, QV_NO);
    EXPECT_EQ(again->driver_version, 0);
}

TEST_F(SessionPool, SessionNumbersStartAtOneAndNeverRepeat)
{
    std::set<int> seen;
    for (int round = 0; round < 10; round++) {
        SQL_PARAM *p = f_get_sql_param(QV_NO);
        ASSERT_NE(p, nullptr);
        if (round == 0) {
            // The first number is 1 even when other tests took sessions before, so building a pool
            // must restart the numbering.
            EXPECT_EQ(p->session_num, 1);
        }
        // The slot is freed in each round, so the same one can come back, but its number must be
        // new; insert reports false for a number already seen.
        EXPECT_TRUE(seen.insert(p->session_num).second);
        f_drop_sql_param(p);
    }
}

TEST_F(SessionPool, InitResetsStatementStateButFreesNothing)
{
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    // The old tag must be remembered here, because f_init_sql_param replaces the pointer without
    // freeing what it pointed to.
    QV_TAG *old_tag = p->qv_tag;
    p->select_pos = 4;
    p->is_internal = QV_YES;
    p->no_log = QV_YES;
    p->log_verbose_overload = QV_YES;
    p->is_last = QV_NO;
    f_set_status(p, QV_STATUS_RUNNING);
    f_init_sql_param(p);
    EXPECT_EQ(p->status, (unsigned int)QV_STATUS_IDLE);
    EXPECT_EQ(p->select_pos, -1);
    EXPECT_EQ(p->is_internal, QV_NO);
    EXPECT_EQ(p->no_log, QV_NO);
    EXPECT_EQ(p->log_verbose_overload, QV_NO);
    EXPECT_EQ(p->is_last, QV_YES);
    // The old tag is still allocated at this point, so a new one cannot have the same address and
    // the comparison is reliable.
    EXPECT_NE(p->qv_tag, old_tag);
    f_qv_tag_drop(old_tag); // the caller frees the old tag
}

TEST_F(SessionPool, SessionCountersAndStamps)
{
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    f_start_session(p);
    EXPECT_EQ(p->sql_ok_count, 0);
    // The second argument is added to the count and the new total comes back: 0 + 1 = 1, then 1 +
    // 2 = 3.
    EXPECT_EQ(f_sql_ok(p, 1), 1);
    EXPECT_EQ(f_sql_ok(p, 2), 3);
    f_set_status(p, QV_STATUS_RUNNING);
    // Only running slots count as active, so the reset below, which makes the slot idle, brings
    // the count back to 0.
    EXPECT_EQ(f_get_active_session_count(QV_NO), 1);
    f_reset_session(p);
    EXPECT_EQ(p->status, (unsigned int)QV_STATUS_IDLE);
    EXPECT_EQ(f_get_active_session_count(QV_NO), 0);
    EXPECT_GT(p->start, 0);
}

TEST_F(SessionPool, RunningSessionLimitAppliesOnlyToClientTakers)
{
    // The two idle slots show that the limit looks at running statements and not at slots taken:
    // 31 are in use, but only 29 count.
    take(31, 29);
    EXPECT_EQ(f_get_active_session_count(QV_NO), 29);
    SQL_PARAM *p = f_get_sql_param(QV_YES); // 29 running: still given
    ASSERT_NE(p, nullptr);
    f_set_status(p, QV_STATUS_RUNNING); // now 30 running
    EXPECT_EQ(f_get_sql_param(QV_YES), nullptr);
    EXPECT_NE(f_get_sql_param(QV_NO), nullptr); // internal takers always get one
    // The 30 statements are still running, so the slot given here comes from switching the limit
    // off.
    SESSION_SECURITY = 'n';
    EXPECT_NE(f_get_sql_param(QV_YES), nullptr);
}

TEST_F(SessionPool, WaitingTakerGetsASlotOnceAStatementEnds)
{
    // Exactly 30 running statements reach the limit, while the pool of 64 still has free slots, so
    // the waiter is held back by the limit alone.
    std::vector<SQL_PARAM *> slots = take(30, 30);
    std::atomic<SQL_PARAM *> got{nullptr};
    std::thread waiter([&] { got = f_get_sql_param_wait(); });
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(got.load(), nullptr) << "30 running statements hold new connections back";
    // One reset brings the running count from 30 to 29, which is enough to let the waiter through.
    f_reset_session(slots[7]);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (got.load() == nullptr && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    waiter.join();
    ASSERT_NE(got.load(), nullptr);
    EXPECT_EQ(got.load()->status, (unsigned int)QV_STATUS_IDLE);
}

TEST_F(SessionPool, ExhaustedPoolRefusesInsteadOfEndingTheProcess)
{
    // The pool from SetUp must be dropped before one of another size is made, so that its memory
    // and the saved settings are not lost.
    drop_pool();
    make_pool(8); // the mark may not reach the capacity: 7 usable slots
    std::vector<SQL_PARAM *> slots = take(7);
    EXPECT_EQ(GLOBAL_SQL_PARAM_POS, 7u);
    EXPECT_EQ(f_get_sql_param(QV_NO), nullptr);

    auto start = std::chrono::steady_clock::now();
    // No slot is running here, so the limit plays no part: the waiting call must tell a full pool
    // from a reached limit and return null.
    EXPECT_EQ(f_get_sql_param_wait(), nullptr); // refused at once, no endless wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The mark stays at 7, so a slot can only come from below it, and slot 3 is the only free one.
    f_drop_sql_param(slots[3]);
    SQL_PARAM *p = f_get_sql_param(QV_YES);
    EXPECT_EQ(p, slots[3]);
}

TEST_F(SessionPool, ConcurrentTakersNeverShareASlot)
{
    drop_pool();
    make_pool(200);
    std::atomic<int> clashes{0}, failures{0};
    std::vector<std::thread> threads;
    // Each of the 16 threads holds at most 8 slots, so at most 128 of the 200 are in use at once
    // and no take may fail.
    for (int t = 0; t < 16; t++) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<SQL_PARAM *, int>> held;
            for (int round = 0; round < 300; round++) {
                SQL_PARAM *p = f_get_sql_param(QV_NO);
                if (p == nullptr) {
                    failures++;
                    continue;
                }
                // Rounds stay below 100000, so no two takes share a token: thread 2 in round 5
                // writes 200005.
                int token = t * 100000 + round; // a second holder would overwrite it
                p->socket = token;
                held.emplace_back(p, token);
                // Slots are gathered until 8 are held and then freed together, which keeps many in
                // use at once. The last round frees what remains: 300 takes make 37 groups of 8
                // and one of 4.
                if (held.size() < 8 && round < 299) continue;
                std::this_thread::yield();
                for (auto &[slot, mine] : held) {
                    // The token is checked before the slot is freed, because another thread may
                    // take it and write its own token right after.
                    if (slot->socket != mine || slot->status == QV_STATUS_FREE) clashes++;
                    f_drop_sql_param(slot);
                }
                held.clear();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(clashes.load(), 0);
    // The mark can only stay within 128 if takers fill free slots below it before raising it; the
    // 4800 takes would otherwise run past the pool.
    EXPECT_LE(GLOBAL_SQL_PARAM_POS, 16u * 8u); // freed slots were reused
}

TEST_F(SessionPool, ConcurrentTakesHandOutDistinctSlotsAndNumbers)
{
    drop_pool();
    make_pool(400);
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own list, so no lock is needed.
    std::vector<std::vector<SQL_PARAM *>> got(12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 30; k++) got[t].push_back(f_get_sql_param(QV_NO));
        });
    for (auto &th : threads) th.join();
    std::set<SQL_PARAM *> slots;
    std::set<int> numbers;
    std::set<unsigned int> positions;
    for (auto &list : got)
        for (SQL_PARAM *p : list) {
            ASSERT_NE(p, nullptr);
            slots.insert(p);
            numbers.insert(p->session_num);
            positions.insert(p->sql_param_pos);
        }
    // 12 threads taking 30 slots each make 360 takes, and a set drops duplicates, so a smaller
    // size would mean a slot was given twice.
    EXPECT_EQ(slots.size(), 360u);
    EXPECT_EQ(numbers.size(), 360u);
    EXPECT_EQ(positions.size(), 360u);
    // Nothing is freed in this test, so the mark must equal the number of takes; a lost update
    // would leave it lower.
    EXPECT_EQ(GLOBAL_SQL_PARAM_POS, 360u);
}

TEST_F(SessionPool, ThreadLookupFindsTheCallersClientSlot)
{
    std::vector<SQL_PARAM *> slots = take(3);
    unsigned int verbose = 0;
    QV_TAG *tag = nullptr;
    EXPECT_EQ(f_get_session_num(&verbose, &tag), -1); // this thread serves no slot
    // The position lookup gives 0 for a thread without a slot, the same as for slot 0, so only
    // f_get_session_num with its -1 tells the two apart.
    EXPECT_EQ(f_get_sql_param_pos(), 0u);

    std::thread session([&] {
        // A thread is tied to a slot by storing its id at the slot's position, which is what both
        // lookups search for.
        GLOBAL_SQL_THREAD_LIST[2] = pthread_self();
        slots[2]->log_verbose_overload = QV_YES;
        unsigned int v = 0;
        QV_TAG *t = nullptr;
        // The answer is the slot's position in the list, not its session_num, and the slot's log
        // setting and tag come back through the pointers.
        EXPECT_EQ(f_get_session_num(&v, &t), 2);
        EXPECT_EQ(v, QV_YES);
        EXPECT_EQ(t, slots[2]->qv_tag);
        EXPECT_EQ(f_get_sql_param_pos(), 2u);

        slots[2]->is_internal = QV_YES; // internal slots are not client sessions...
        EXPECT_EQ(f_get_session_num(&v, &t), -1);
        EXPECT_EQ(f_get_sql_param_pos(), 2u); // ...but still the thread's slot
        slots[2]->is_internal = QV_NO;
        // The entry is cleared before the thread ends, because the system may give the same id to
        // a later thread, which would then be found in this slot.
        GLOBAL_SQL_THREAD_LIST[2] = 0;
    });
    session.join();

    // This thread has no entry in the thread list, so slot 1 can only come from the foreground
    // position; -1 switches it off again.
    FOREGROUND_ACTIVE_SQL_PARAM_POS = 1; // a foreground SQL file marks every line with its slot
    EXPECT_EQ(f_get_session_num(&verbose, &tag), 1);
    EXPECT_EQ(tag, slots[1]->qv_tag);
    FOREGROUND_ACTIVE_SQL_PARAM_POS = -1;

    GLOBAL_SQL_THREAD_LIST[0] = pthread_self();
    f_drop_sql_param(slots[0]); // freeing clears the thread entry
    EXPECT_EQ(GLOBAL_SQL_THREAD_LIST[0], (pthread_t)0);
    EXPECT_EQ(f_get_sql_param_pos(), 0u);
}

TEST_F(SessionPool, LookupWithoutAPoolAnswersZero)
{
    drop_pool();
    unsigned int verbose = 0;
    QV_TAG *tag = nullptr;
    // Without a pool the answer is 0, unlike the -1 given when a pool exists but the thread has no
    // slot in it.
    EXPECT_EQ(f_get_session_num(&verbose, &tag), 0);
    EXPECT_EQ(f_get_sql_param_pos(), 0u);
    // TearDown drops a pool in every case, so one has to exist again when the test ends.
    make_pool(64);
}

TEST_F(SessionPool, SubQuerySlotLeavesTheOuterLuaStateOpen)
{
    lua_State *outer = luaL_newstate();
    SQL_PARAM *sub = f_get_sql_param(QV_NO);
    // A father position of 0 or more marks the slot as a sub-query, whose Lua state is borrowed;
    // the default -1 means the slot owns its state.
    sub->select_father_pos = 0;
    sub->L = outer;
    f_drop_sql_param(sub);
    EXPECT_EQ(sub->L, nullptr);
    lua_pushinteger(outer, 42); // still a live state
    EXPECT_EQ(lua_tointeger(outer, -1), 42);
    // The drop only cleared the pointer, so closing the outer state is left to the test.
    lua_close(outer);

    SQL_PARAM *own = f_get_sql_param(QV_NO);
    own->L = luaL_newstate(); // a statement's own state is closed with its slot
    f_drop_sql_param(own);
    EXPECT_EQ(own->L, nullptr);
}

TEST_F(SessionPool, DropReleasesOwnedTextsAndLists)
{
    SQL_PARAM *p = f_get_sql_param(QV_NO);
    // The texts and the list below are allocated on the heap because the slot owns them and the
    // drop frees them; a literal or a local array must not be stored here.
    p->SQL = f_low_init_string("select 1");
    p->result = f_low_init_string("reply");
    p->with_name = f_low_init_string("a");
    p->error_alloweds = (unsigned int *)malloc(2 * sizeof(unsigned int));
    p->error_alloweds_len = 2;
    f_qv_tag_read_hint("--#QV explain\n", p->qv_tag); // gives the tag an explain log
    f_drop_sql_param(p);                              // the sanitizer build reports anything left behind
    // The pointers must also be null after the drop, since the slot itself stays in the pool and a
    // second release through an old pointer would free the memory twice.
    EXPECT_EQ(p->SQL, nullptr);
    EXPECT_EQ(p->result, nullptr);
    EXPECT_EQ(p->with_name, nullptr);
    EXPECT_EQ(p->error_alloweds, nullptr);
    EXPECT_EQ(p->error_alloweds_len, 0);
    EXPECT_EQ(p->qv_tag, nullptr);
    EXPECT_EQ(p->buffer, nullptr);
    EXPECT_EQ(p->pSQL, nullptr);
}

} // namespace
