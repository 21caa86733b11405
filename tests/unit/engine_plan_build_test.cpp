// Plans built from selects parsed by the select front over a small star with
// its images: the where map and value list of each condition kind, pareto
// codes in the often plan (a rare value never stands for null), the shared
// step positions, the group-key bits and masks, the count rewrites, the row
// permissions of an end user (an unknown one sees nothing), the qv_parallel
// rule, and the limits with their log lines.
#include <algorithm>

#include "engine_plan_env.h"

namespace
{

using ivals = std::vector<unsigned int>;

// Returns the value list of where entry k as a vector. An entry without a list and an entry with
// an empty one both give {}, so callers that must tell them apart also check where_yes_counts.
std::vector<unsigned int> list_of(const MAX_PERF_FN_PARAM *p, unsigned int k)
{
    // The null test has to come first: an entry without a list carries the count -1, and pointer
    // plus -1 would make a reversed range.
    if (p->where_ival_yes_lists[k] == nullptr) return {};
    return ivals(p->where_ival_yes_lists[k], p->where_ival_yes_lists[k] + p->where_yes_counts[k]);
}

// Each kind is checked on two results: the map, read back through admitted() as ascending codes,
// and the list. Only = and in carry a list; nin and like leave the count at -1 and work through
// the map alone.
TEST_F(PlanTest, EachConditionKindGivesItsMapAndList)
{
    star();
    const unsigned int north = ival("region", "north"), south = ival("region", "south"),
                       east = ival("region", "east");
    const unsigned int count = col_type("region")->pind_val_to_ival->lval_count;
    ivals all_but_north;
    // Counting starts at 0 and not at IVAL_FIRST, so the codes below the first real value are
    // expected to be admitted by nin as well.
    for (unsigned int i = 0; i < count; i++)
        if (i != north) all_but_north.push_back(i);
    struct Case {
        const char *where;
        // admitted is in code order while list keeps the order of the statement: in
        // ('east','north') admits {north, east} but lists {east, north}.
        ivals admitted, list;
        // -1 means that no list was built, which differs from a list with no values in it.
        int list_count;
    };
    const Case cases[] = {
        {"region = 'north'", {north}, {north}, 1},
        {"region in ('east','north')", {north, east}, {east, north}, 2},
        {"region nin ('north')", all_but_north, {}, -1},
        {"region like 'ORT'", {north}, {}, -1}, // lower-cased, contained
        {"region like 'th'", {north, south}, {}, -1},
        {"amount like '1'", {}, {}, -1}, // a number column admits nothing
    };
    for (const Case &c : cases) {
        with_select(std::string("select region, sum(amount) from v where ") + c.where + " group by region",
                    [&](SELECT *psel) {
                        Plans pl(psel);
                        ASSERT_NE(pl.often, nullptr) << c.where << " " << pl.often_err;
                        ASSERT_NE(pl.rare, nullptr) << c.where << " " << pl.rare_err;
                        // Neither the region codes nor the list may differ between the two plans
                        // here, so one expectation serves both.
                        for (MAX_PERF_FN_PARAM *p : {pl.often, pl.rare}) {
                            ASSERT_EQ(p->where_len, 1u) << c.where;
                            EXPECT_EQ(admitted(p, 0), c.admitted) << c.where;
                            EXPECT_EQ(p->where_yes_counts[0], c.list_count) << c.where;
                            EXPECT_EQ(list_of(p, 0), c.list) << c.where;
                        }
                        // Compares the two pointers, not their contents: the rare plan reads ivals
                        // directly, so the map by ival and the map by image code are one and the
                        // same array.
                        EXPECT_EQ(pl.rare->where_ival_to_yes, pl.rare->where_ival_depend_to_yes);
                    });
    }
}

// When the select already holds a yes/no array as long as the map, the plan borrows that array
// instead of copying it. The test pins the ownership: the plan marks it as not its own, and it
// must outlive the plan.
TEST_F(PlanTest, AValueCheckOfTheMapLengthIsUsedInPlaceAndLeftToItsOwner)
{
    star();
    const unsigned int south = ival("region", "south");
    // Of the region names only south sorts after 'o'; north and east come before it, so exactly
    // one code is admitted.
    with_select("select sum(amount) from v where tostring ( region ) > 'o'", [&](SELECT *psel) {
        COL_TYPE_CHECK *check = psel->pwhere->result_list[0];
        ASSERT_NE(check, nullptr);
        {
            // Plans lives in a block of its own, so both plans are released before the check's
            // array is read again below.
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << pl.often_err;
            for (MAX_PERF_FN_PARAM *p : {pl.often, pl.rare}) {
                // The 'n' keeps the plan's release from freeing an array that belongs to the
                // select; with another flag the select would be left with a dangling result.
                EXPECT_EQ(p->where_ival_depend_to_yes_do_free_yn[0], 'n');
                // The same address is expected, not merely equal contents.
                EXPECT_EQ(p->where_ival_depend_to_yes[0], check->result);
                EXPECT_EQ(admitted(p, 0), ivals{south});
            }
        }
        EXPECT_EQ(check->result[south], (char)yes) << "the plans are gone, the check's map stays";
    });
}

// The often plan indexes its map by pareto code, the rare plan by ival. Every rare value shares
// the code MP_PARETO_CODE_NULL with null in the often part, so a condition on a rare value must
// neither admit nor drop null lines there.
TEST_F(PlanTest, OftenPlanReadsParetoCodesAndARareValueNeverStandsForNull)
{
    star(12, 0.5f); // amount holds twelve values once each: half of them are rare
    VIEW *v = view("v");
    const unsigned int amount_col = 3;
    COL_TYPE *ct = table("f")->pcol_type_list[amount_col];
    int64_t size = 0;
    // A table from ival to pareto code. The size comes back in bytes, hence the division by 4 to
    // get the number of entries.
    const unsigned int *to_code = (const unsigned int *)f_mp_image_bytes(
        v, 0, (int)amount_col, MP_DT_PARETO_REVERSE, MP_PT_OFTEN, nullptr, &size);
    ASSERT_NE(to_code, nullptr) << "fixture: amount is split";
    unsigned int rare = 0, often = 0;
    // Keeps the last rare and the last often ival met. The scan starts at IVAL_FIRST because lower
    // codes are no real values, which also leaves 0 free to mean that none was found.
    for (unsigned int i = IVAL_FIRST; i < (unsigned int)(size / 4); i++)
        (to_code[i] == MP_PARETO_CODE_NULL ? rare : often) = i;
    ASSERT_TRUE(rare != 0 && often != 0) << "fixture: one rare and one often value";
    ASSERT_GT(v->mp_rarely_used_irels_count, 0u);
    // Turns an ival back into the literal for the where clause. The cast to int drops any
    // fraction, so this works only while the amounts are whole numbers.
    auto text = [&](unsigned int i) {
        return std::to_string((int)f_array_get_float(ct->pival_to_float_val, i));
    };
    struct Case {
        std::string where;
        ivals often_codes; // admitted by the often plan, by pareto code
        ivals rare_ivals;  // admitted by the rare plan, by ival
        // The list holds ivals even in the often plan, whose map is by pareto code. For in (rare,
        // often) the map admits to_code[often] while the list is {often}; the rare value is left
        // out of both.
        ivals often_list;
    };
    const Case cases[] = {
        // the rare value has no line in the often part: its code must not admit null lines there
        {"amount = '" + text(rare) + "'", {}, {rare}, {}},
        {"amount in ('" + text(rare) + "','" + text(often) + "')",
         {to_code[often]},
         {std::min(rare, often), std::max(rare, often)},
         {often}},
    };
    for (const Case &c : cases) {
        with_select("select sum(qty) from v where " + c.where, [&](SELECT *psel) {
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << pl.often_err;
            ASSERT_NE(pl.rare, nullptr) << pl.rare_err;
            EXPECT_EQ(admitted(pl.often, 0), c.often_codes) << c.where;
            EXPECT_EQ(admitted(pl.rare, 0), c.rare_ivals) << c.where;
            EXPECT_EQ(list_of(pl.often, 0), c.often_list) << c.where;
            // The often image holds pareto codes, so results need a table to get back to ivals;
            // the rare image holds ivals already and has none.
            EXPECT_NE(pl.often->where_pos2s[0]->ival_par_to_ivals[0], nullptr) << "often: code to ival table";
            EXPECT_EQ(pl.rare->where_pos2s[0]->ival_par_to_ivals[0], nullptr) << "rare: reads ivals";
        });
    }
    // a negated rare value keeps the null lines of the often part
    with_select("select sum(qty) from v where amount nin ('" + text(rare) + "')", [&](SELECT *psel) {
        Plans pl(psel);
        ASSERT_NE(pl.often, nullptr);
        // The rare value's code is the null code. Clearing it for nin would remove the null lines
        // of the often part as well, so it has to stay yes.
        EXPECT_EQ(pl.often->where_ival_depend_to_yes[0][MP_PARETO_CODE_NULL], (char)yes);
        // Under ivals the rare value has an entry of its own, so here the exclusion can be exact.
        EXPECT_EQ(pl.rare->where_ival_depend_to_yes[0][rare], (char)no);
        EXPECT_EQ(pl.rare->where_ival_depend_to_yes[0][often], (char)yes);
    });
}

// A column used by several conditions, group columns or operators is read through one image, found
// by its position in the step lists. Both plans must number these positions alike, although the
// images behind them belong to different parts.
TEST_F(PlanTest, ColumnsShareStepImagesAndBothPlansListThemAlike)
{
    star();
    with_select("select region, family, sum(amount), count(qty) from v where region in ('north','south') and "
                "region nin ('south') and family = 'food' group by region, family",
                [&](SELECT *psel) {
                    Plans pl(psel);
                    ASSERT_NE(pl.often, nullptr) << pl.often_err;
                    for (MAX_PERF_FN_PARAM *p : {pl.often, pl.rare}) {
                        // step 1: the reserved entry of the first table, shops, products
                        EXPECT_EQ(p->irel_to_ilines_length, 3u);
                        // Entry 0 stands for the first table, which needs no step from irel to
                        // iline; the null marks that the step is skipped.
                        EXPECT_EQ(p->irel_to_ilines[0], nullptr);
                        // step 2: region, family, amount, qty: each image once
                        EXPECT_EQ(p->iline_to_ivals_length, 4u);
                        // Two conditions on region and one on family stay three separate entries:
                        // only the images are shared, the conditions are not merged.
                        EXPECT_EQ(p->where_len, 3u);
                        // Entries 0 and 1 are the in and the nin on region, so both point to the
                        // same step-2 position.
                        EXPECT_EQ(p->where_pos2s[0]->iline_to_ivals_poss[0],
                                  p->where_pos2s[1]->iline_to_ivals_poss[0]);
                        EXPECT_EQ(p->group_by_pos2s[0]->iline_to_ivals_poss[0],
                                  p->where_pos2s[0]->iline_to_ivals_poss[0]);
                        // Group column 1 and where entry 2 are both family, the second column pair
                        // that must meet in one image.
                        EXPECT_EQ(p->group_by_pos2s[1]->iline_to_ivals_poss[0],
                                  p->where_pos2s[2]->iline_to_ivals_poss[0]);
                        // The first operator is sum(amount), so this is the step-2 position of
                        // amount; pos2_to_pos1 then leads from it to the step-1 entry.
                        int amount = p->exp_pos2s[0]->iline_to_ivals_poss[0];
                        EXPECT_EQ(p->pos2_to_pos1[amount], 0u)
                            << "a first-table column reads the irel itself";
                        // The list ends with a null after its where_len entries.
                        EXPECT_EQ(p->where_pos2s[3], nullptr);
                        // Only the operator columns count here: sum(amount) and count(qty). The
                        // two group columns have their own list.
                        EXPECT_EQ(p->exp_len, 2u);
                    }
                    for (unsigned int k = 0; k < 3; k++)
                        EXPECT_EQ(pl.often->where_pos2s[k]->col_pos, pl.rare->where_pos2s[k]->col_pos);
                    // Position 1 is a dimension table in both plans, but each plan must map the
                    // lines of its own part, so the pointers differ.
                    EXPECT_NE(pl.often->irel_to_ilines[1], pl.rare->irel_to_ilines[1]) << "each its own part";
                });
}

// The group key packs one code per column, each in the bits after those of the column before. The
// two helpers are checked first, then the plan's masks are compared with masks made from them.
TEST_F(PlanTest, GroupColumnsTakeTheNextBitsOfTheKey)
{
    struct Case {
        unsigned int from, count, mask;
    };
    // The pattern wraps at 32 bits: from 30 with 4 bits sets bits 30, 31, 0 and 1, which is
    // 0xC0000003. The full width of 32 is listed because a plain shift by 32 is undefined for a
    // 32-bit value.
    for (const Case &c : {Case{0, 1, 0x1u}, Case{0, 4, 0xFu}, Case{4, 3, 0x70u}, Case{30, 4, 0xC0000003u},
                          Case{0, 32, 0xFFFFFFFFu}})
        EXPECT_EQ(f_bit_pattern(c.from, c.count), c.mask) << c.from << "+" << c.count;
    // n values use the codes 0 to n-1, and even an empty column takes one bit. 16 values end at
    // code 15 and fit 4 bits; 17 values end at code 16 and need 5.
    const unsigned int counts[][2] = {{0, 1}, {1, 1},  {2, 1},  {3, 2}, {4, 2},
                                      {5, 3}, {13, 4}, {16, 4}, {17, 5}};
    for (const auto &c : counts) EXPECT_EQ(f_mp_bit_count(c[0]), c[1]) << c[0] << " values";

    star();
    with_select("select shop, region, family, count(amount) from v group by shop, region, family",
                [&](SELECT *psel) {
                    Plans pl(psel);
                    ASSERT_NE(pl.often, nullptr) << pl.often_err;
                    ASSERT_EQ(pl.often->group_by_len, 3u);
                    // The first free bit of the key; it moves on by each column's width, so the
                    // expected masks touch but never overlap.
                    unsigned int from = 0;
                    // The names are those of the col_types, not of the columns: family has one
                    // made from its table and column name.
                    const char *cts[] = {"shop", "region", "sys#type#products#family"};
                    for (unsigned int g = 0; g < 3; g++) {
                        unsigned int bits = f_mp_bit_count(col_type(cts[g])->pind_val_to_ival->lval_count);
                        EXPECT_EQ(pl.often->group_by_bit_counts[g], bits) << cts[g];
                        EXPECT_EQ(pl.often->group_by_read_pattern[g], f_bit_pattern(from, bits)) << cts[g];
                        EXPECT_EQ(pl.rare->group_by_read_pattern[g], pl.often->group_by_read_pattern[g]);
                        from += bits;
                    }
                    EXPECT_EQ(pl.often->no_group_by, QV_NO);
                    EXPECT_EQ(pl.often->gby_booster_resultset_len, 1);
                });
    // Without group columns or conditions both lists are empty, yet the result set length is still
    // 1.
    with_select("select sum(amount) from v", [&](SELECT *psel) {
        Plans pl(psel);
        ASSERT_NE(pl.often, nullptr);
        EXPECT_EQ(pl.often->group_by_len, 0u);
        EXPECT_EQ(pl.often->where_len, 0u);
        EXPECT_EQ(pl.often->gby_booster_resultset_len, 1);
    });
}

// The rewrite needs three things together: a select that is not internal, MAX_PERF_CHANGE_COUNT at
// 'y', and a column outside the first table. The first case meets them all, and each later one
// breaks a single one.
TEST_F(PlanTest, CountOnADimensionRunsAsCountdistinctInClientSelects)
{
    star();
    struct Case {
        const char *column;
        unsigned int internal;
        char change_count;
        unsigned int op;
    };
    const Case cases[] = {
        {"region", QV_NO, 'y', MP_OP_COUNTDISTINCT},
        {"region", QV_YES, 'y', MP_OP_COUNT},
        {"region", QV_NO, 'n', MP_OP_COUNT},
        {"channel", QV_NO, 'y', MP_OP_COUNT}, // the first table
    };
    for (const Case &c : cases) {
        // Both settings outlive the select, so they are set anew for each case before the plan is
        // built.
        session_.is_internal = c.internal;
        MAX_PERF_CHANGE_COUNT = c.change_count;
        with_select(std::string("select count(") + c.column + ") from v", [&](SELECT *psel) {
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << pl.often_err;
            ASSERT_EQ(pl.often->exp_len, 1u);
            EXPECT_EQ(pl.often->exp_ops[0], c.op) << c.column << " internal " << c.internal;
            EXPECT_EQ(pl.rare->exp_ops[0], c.op);
            // The col_type pointer is expected exactly when the operator became countdistinct, and
            // null under a plain count.
            bool table = c.op == MP_OP_COUNTDISTINCT;
            EXPECT_EQ(pl.often->exp_col_type[0] != nullptr, table) << "col_type only under countdistinct";
        });
    }
    session_.is_internal = QV_NO;
}

TEST_F(PlanTest, CountdistinctOnTheSequenceColumnRunsAsCountsequence)
{
    ASSERT_EQ(f_set_param("SEQUENCE_COLUMNS", "channel", 'n', nullptr), QV_YES);
    // Saved because the switch is global and would otherwise change the plans of later tests.
    unsigned int saved = REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE;
    REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE = QV_YES;
    star();
    struct Case {
        const char *select;
        // sequence_context is wanted on two grounds: the operator became countsequence, or the
        // sequence column is a group column. The third case shows the second ground with an
        // ordinary sum.
        unsigned int op, sequence_context;
    };
    const Case cases[] = {
        {"select shop, countdistinct(channel) from v group by shop", MP_OP_COUNTSEQUENCE, QV_YES},
        {"select shop, countdistinct(region) from v group by shop", MP_OP_COUNTDISTINCT, QV_NO},
        {"select channel, sum(amount) from v group by channel", MP_OP_SUM,
         QV_YES}, // the sequence group column
    };
    for (const Case &c : cases)
        with_select(c.select, [&](SELECT *psel) {
            Plans pl(psel);
            ASSERT_NE(pl.often, nullptr) << c.select << " " << pl.often_err;
            // The last entry of the operator list is the one under test in each select.
            EXPECT_EQ(pl.often->exp_ops[pl.often->exp_len - 1], c.op) << c.select;
            EXPECT_EQ(pl.often->sequence_context, c.sequence_context) << c.select;
        });
    // A fatal assertion in the callback returns from the callback only, so these two resets still
    // run after a failed case.
    REPLACE_COUNTDISTINCT_BY_COUNTSEQUENCE = saved;
    f_set_param("SEQUENCE_COLUMNS", "-1", 'n', nullptr);
}

// the end user is the session's login: its rights apply whether the select
// names it or not, and it may name no other; a login that is no end user, or a
// session without login, is restricted to the end user a condition names
TEST_F(PlanTest, EndUserRightsFollowTheLoginNotTheStatement)
{
    f_init_GLOBAL_PERMISSIONS();
    // grants declares a column of this col_type and one of region, so end_user is created and the
    // star built before that table.
    ok("create col_type end_user as text");
    star();
    ok("create table grants ( who end_user , region region )");
    // The '*' for bob means every region: his plan gets no entry at all, not one that admits
    // everything.
    insert(table("grants"), {{"ann", "north"}, {"bob", "*"}, {"cid", "south"}});
    // The record is built from the rows present now, which is why dan, inserted afterwards, is in
    // the table but not in the record.
    ASSERT_EQ(f_refresh_permissions('y'), 0u);
    ASSERT_EQ(GLOBAL_PERMISSIONS.col_count, 1u);
    insert(table("grants"), {{"dan", "east"}}); // an end user the record does not know yet
    const unsigned int north = ival("region", "north"), south = ival("region", "south");
    const unsigned int refused = (unsigned int)QV_ERR_NO_READ_RIGHT;
    struct Case {
        const char *login; // nullptr: no login (a script file)
        const char *where;
        // entries is the expected where_len. 0 means no restriction, while 1 with an empty
        // admitted list means that no row is visible; mixing up the two would turn a user without
        // rights into one who sees everything.
        unsigned int err, entries;
        ivals admitted;
    };
    // The same name can end in two ways: ann naming 'zed' is refused with an error, while
    // sample_rw naming 'zed' gets a plan with one entry that admits nothing.
    const Case cases[] = {
        {"ann", "", 0, 1, {north}},
        {"ann", " where end_user = 'ann'", 0, 1, {north}}, // named once more: one entry
        {"ann", " where end_user in ('ann')", 0, 1, {north}},
        {"cid", "", 0, 1, {south}},
        {"bob", "", 0, 0, {}}, // sees every value: no entry
        {"dan", "", 0, 1, {}}, // unknown to the record: sees nothing
        {"ann", " where end_user = 'bob'", refused, 0, {}},
        {"ann", " where end_user in ('ann','bob')", refused, 0, {}},
        {"ann", " where end_user nin ('bob')", refused, 0, {}},
        {"ann", " where end_user = 'zed'", refused, 0, {}},
        {"bob", " where end_user = 'ann'", refused, 0, {}}, // not even narrower
        {"sample_rw", "", 0, 0, {}},                        // no end user: unrestricted
        {"sample_rw", " where end_user = 'ann'", 0, 1, {north}},
        {"sample_rw", " where end_user = 'zed'", 0, 1, {}},
        {nullptr, "", 0, 0, {}},
        {nullptr, " where end_user = 'cid'", 0, 1, {south}},
    };
    for (const Case &c : cases) {
        // The login must be in place before the plan is built. The string is allocated for each
        // case and released at the end of the loop body.
        session_.login_user = c.login != nullptr ? f_low_init_string(c.login) : nullptr;
        // The login is put in front for the failure messages only; the text up to the first ": "
        // is cut off again before parsing.
        const std::string sql = std::string(c.login != nullptr ? c.login : "(no login)") +
                                ": select shop, "
                                "sum(amount) from v" +
                                c.where + " group by shop";
        with_select(sql.substr(sql.find(": ") + 2), [&](SELECT *psel) {
            Plans pl(psel);
            if (c.err != 0) {
                EXPECT_EQ(pl.often, nullptr) << sql;
                EXPECT_EQ(pl.often_err, c.err) << sql;
                // Leaves the callback, not the test, so the login string is still freed below.
                return;
            }
            ASSERT_NE(pl.often, nullptr) << sql << " " << pl.often_err;
            for (MAX_PERF_FN_PARAM *p : {pl.often, pl.rare}) {
                ASSERT_EQ(p->where_len, c.entries) << sql;
                // Without an entry there is no where_pos2s[0] or map to look at.
                if (c.entries == 0) continue;
                EXPECT_EQ(p->where_pos2s[0]->tab_pos, (int)table("shops")->tab_pos)
                    << "the first matching table after the first";
                EXPECT_EQ(admitted(p, 0), c.admitted) << sql;
            }
        });
        f_low_free_string(session_.login_user);
        session_.login_user = nullptr;
    }
    // The permission record is global, so it is dropped before another test builds plans.
    f_drop_permission();
}

TEST_F(PlanTest, ASecondQvParallelConditionFails)
{
    star();
    with_select("select sum(amount) from v where region = 'north' and family = 'food'", [&](SELECT *psel) {
        for (unsigned int k = 0; k < 2; k++) {
            // Renames the text of condition k in the parsed select. The first name is not put
            // back, so pass 0 has one qv_parallel condition and pass 1 has two.
            f_cell_array_put_string(psel->pwhere->pwhere_col_pos_to_text, k, "qv_parallel");
            unsigned int err = 0;
            // Called directly and for the rare part alone, because one plan and its error code are
            // enough; the caller then has to free the plan.
            MAX_PERF_FN_PARAM *p = f_max_perf_data_creation(QV_NO, psel, MP_PT_RARE, &err);
            if (k == 0) {
                ASSERT_NE(p, nullptr) << err;
                EXPECT_EQ(p->has_qv_parallel, QV_YES);
                EXPECT_EQ(p->where_pos2s[0]->is_qv_parallel, QV_YES);
                // The mark belongs to the single condition, while has_qv_parallel speaks for the
                // plan as a whole.
                EXPECT_EQ(p->where_pos2s[1]->is_qv_parallel, QV_NO);
                f_max_perf_free_pivot_fn_param(p);
            } else {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(err, (unsigned int)QV_ERR_PARALLEL_CONDITION);
            }
        }
    });
}

// a plan with its lists, for the limit check alone
struct CheckPlan {
    MAX_PERF_FN_PARAM p{};
    // All zero, which the check accepts as a known operator, so a case can raise exp_len without
    // filling the list.
    unsigned int ops[MP_LIST_LEN] = {};
    CheckPlan()
    {
        f_max_perf_fn_param_init(&p);
        // Points into this same object: a copied CheckPlan would still use the ops of the one it
        // was copied from.
        p.exp_ops = ops;
    }
};

// The limits are tested at their edge: step 1 takes 20 images and refuses 21, the other lists
// refuse 301. A refusal is a null return plus a log line that names the list.
TEST_F(PlanTest, LimitCheckNamesWhatIsOverItsList)
{
    struct Case {
        const char *what;
        std::function<void(CheckPlan &)> set;
        const char *line; // nullptr: within the limits
    };
    const Case cases[] = {
        {"300 sums", [](CheckPlan &c) { c.p.exp_len = 300; }, nullptr},
        {"unknown operator",
         [](CheckPlan &c) {
             // Two operators, so that the check has to reach index 1 to find the unknown one.
             c.p.exp_len = 2;
             c.ops[1] = 7;
         },
         "unknown operator: 7"},
        {"20 step-1 images", [](CheckPlan &c) { c.p.irel_to_ilines_length = 20; }, nullptr},
        {"21 step-1 images", [](CheckPlan &c) { c.p.irel_to_ilines_length = 21; }, "more than 20 step1"},
        {"301 step-2 arrays", [](CheckPlan &c) { c.p.arr_iline_to_ivals_length = 301; },
         "more than 300 step2"},
        {"301 where entries", [](CheckPlan &c) { c.p.where_len = 301; }, "more than 300 where"},
        {"301 group columns", [](CheckPlan &c) { c.p.group_by_len = 301; }, "more than 300 group by"},
    };
    for (const Case &c : cases) {
        CheckPlan plan;
        c.set(plan);
        MAX_PERF_FN_PARAM *got = f_max_perf_check(&plan.p);
        // The result is null exactly when a log line is expected.
        EXPECT_EQ(got == nullptr, c.line != nullptr) << c.what;
        if (c.line == nullptr) continue;
        std::vector<std::string> lines = log_lines();
        // Searches all lines for a fragment, so other log output and the rest of the wording do
        // not matter.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(c.line) != std::string::npos;
        })) << c.what;
    }
    // The check also rewrites operators in place: UNIQUESOFT and IVAL both become UNIQUE, while
    // P_NUMBER stays as it is.
    CheckPlan plan;
    plan.p.exp_len = 3;
    plan.ops[0] = MP_OP_UNIQUESOFT;
    plan.ops[1] = MP_OP_IVAL;
    plan.ops[2] = MP_OP_P_NUMBER;
    ASSERT_NE(f_max_perf_check(&plan.p), nullptr);
    EXPECT_EQ(plan.ops[0], (unsigned int)MP_OP_UNIQUE);
    EXPECT_EQ(plan.ops[1], (unsigned int)MP_OP_UNIQUE);
    EXPECT_EQ(plan.ops[2], (unsigned int)MP_OP_P_NUMBER);
}

TEST_F(PlanTest, OperatorColumnsBeyondTheListsFailBeforeAnyIsStored)
{
    star();
    with_select("select sum(amount) from v", [&](SELECT *psel) {
        // 301 sum columns over the one the statement names
        COL_INFOS *real = psel->pop_col_pos_to_infos;
        // Copies of the one real entry, so each column resolves and only their number can cause
        // the failure.
        std::vector<COL_INFO> many(301, real->infos[0]);
        COL_INFOS infos{many.data(), 301};
        // The select now points to objects local to this callback; the real pointer and count are
        // put back at the end, before the select goes back to its owner.
        psel->pop_col_pos_to_infos = &infos;
        psel->op_col_count = 301;
        unsigned int err = 0;
        EXPECT_EQ(f_max_perf_data_creation(QV_NO, psel, MP_PT_OFTEN, &err), nullptr);
        EXPECT_EQ(err, (unsigned int)QV_ERR_SELECT_TOO_COMPLEX);
        std::vector<std::string> lines = log_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("more than 300 sum") != std::string::npos;
        }));
        // 300 pass
        infos.init_len = psel->op_col_count = 300;
        // The same select with one column fewer succeeds, which shows that 300 is itself allowed.
        MAX_PERF_FN_PARAM *p = f_max_perf_data_creation(QV_NO, psel, MP_PT_OFTEN, &err);
        ASSERT_NE(p, nullptr) << err;
        EXPECT_EQ(p->exp_len, 300u);
        f_max_perf_free_pivot_fn_param(p);
        psel->pop_col_pos_to_infos = real;
        psel->op_col_count = 1;
    });
}

TEST_F(PlanTest, AComputedColumnIsNotAvailable)
{
    star();
    with_select("select sum(amount) from v where region = 'north'", [&](SELECT *psel) {
        // Changes the resolved column of the condition, not its text, so the parsed select stays
        // intact and only the plan build meets a computed column.
        COL_INFO *info = &psel->pwhere->where_col_pos_to_infos_run->infos[0];
        // A full copy, put back afterwards so that the select is released in the state the parser
        // left it.
        COL_INFO saved = *info;
        info->tab_pos = COL_COMPUTED_TAB_POS;
        info->col_pos = 0;
        unsigned int err = 0;
        EXPECT_EQ(f_max_perf_data_creation(QV_NO, psel, MP_PT_OFTEN, &err), nullptr);
        EXPECT_EQ(err, (unsigned int)QV_ERR_NOT_AVAILABLE);
        *info = saved;
    });
}

} // namespace

namespace
{

// A col_type that holds fewer values than the view's images were built with
// (its dictionary made again under them): every where map still covers each
// code the image holds, so no kernel reads past one.
TEST_F(PlanTest, WhereMapsCoverEveryCodeOfTheirImage)
{
    star();
    INDEX *dict = col_type("region")->pind_val_to_ival;
    // The true count is kept for the reset. north has the lowest code of the three regions, so
    // cutting the dictionary there removes all of them.
    const unsigned int north = ival("region", "north"), values = dict->lval_count;
    for (const char *where : {"region = 'north'", "region nin ('north')", "region like 'th'"}) {
        with_select(std::string("select region, sum(amount) from v where ") + where + " group by region",
                    [&](SELECT *psel) {
                        // Shortened only after the parse, so the statement is resolved against the
                        // full dictionary and just the plan build sees the smaller one.
                        dict->lval_count = north; // the values from north on are gone
                        Plans pl(psel);
                        // Put back before the first assertion, so a failed case cannot leave the
                        // dictionary short for the next one.
                        dict->lval_count = values;
                        ASSERT_NE(pl.often, nullptr) << where << " " << pl.often_err;
                        for (MAX_PERF_FN_PARAM *p : {pl.often, pl.rare}) {
                            ASSERT_EQ(p->where_len, 1u) << where;
                            const CPOS *cpos = p->where_pos2s[0];
                            // The last step position of the column names the image whose codes
                            // index the map.
                            const COMP *image = p->iline_to_ivals[cpos->iline_to_ivals_poss[cpos->len - 1]];
                            // Codes run from 0 to max_ival, so the map needs max_ival + 1 entries;
                            // with a highest code of 5 that is 6.
                            EXPECT_GE((int64_t)p->where_ival_to_yes_length[0], (int64_t)image->max_ival + 1)
                                << where;
                            const bool nin = strstr(where, "nin") != nullptr;
                            // The highest code lies past the shortened dictionary. Such a code
                            // counts as not matching, so = and like refuse it and nin, being
                            // negated, admits it.
                            EXPECT_EQ(p->where_ival_depend_to_yes[0][image->max_ival], nin ? (char)yes : (char)no)
                                << where << ": a code the col_type no longer holds";
                        }
                    });
    }
}

} // namespace
