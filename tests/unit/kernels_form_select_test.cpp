// Kernel selection: the dry run's 17-digit signature of a plan, the rendering
// it picks (a specialised one only when the last eleven digits are 0 and every
// slot kind fits), and the log lines a verbose statement shows.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "kernels_form_env.h"

namespace
{

// routes the log into a file, every line written as under "--#QV verbose"
struct VerboseLog {
    FILE *saved;
    int (*saved_lookup)(unsigned int *, struct qv_tag **);
    // Stands in for the session lookup: whatever session asks, the answer is verbose with no tag,
    // so what gets logged does not depend on any session state.
    static int verbose(unsigned int *v, struct qv_tag **tag)
    {
        *v = QV_YES;
        *tag = nullptr;
        return 0;
    }
    // Both globals are saved in the initialiser list, before the body replaces them.
    VerboseLog() : saved(LOG_FILE), saved_lookup(f_log_session_lookup)
    {
        LOG_FILE = tmpfile();
        f_log_session_lookup = verbose;
    }
    ~VerboseLog()
    {
        // Closes the temporary file while LOG_FILE still points at it; restoring first would close
        // the caller's log instead. Closing also deletes the file, as tmpfile promises.
        fclose(LOG_FILE);
        LOG_FILE = saved;
        f_log_session_lookup = saved_lookup;
    }
    // Returns everything logged so far, from the start, on each call. Reading on to the end of the
    // file leaves the stream placed so that later log lines are appended.
    std::string text()
    {
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        std::string s;
        // A line longer than the buffer arrives in several pieces, which the appending joins
        // again.
        char buf[512];
        while (fgets(buf, sizeof buf, LOG_FILE)) s += buf;
        return s;
    }
};

struct SelectCase {
    const char *name;
    void (*shape)(KfStar &s);
    const char *signature;
    const char *kernel;
};

// Kept at namespace scope because plans hold its data() pointer: it must outlive each KfStar and
// must not be resized.
std::vector<unsigned int> g_identity(KfStar::FIRST + 70000);

void group_pareto_sum(KfStar &s)
{
    // Done before the sum's path is made, while the last path is still the group column's.
    s.paths.back()->to_ival = g_identity.data(); // the group column is read as pareto codes
    s.add_exp(s.path(2, nullptr, s.code_to_val.data()), MP_OP_SUM);
}
void group_only(KfStar &) {}
void with_min(KfStar &s)
{
    s.add_exp(s.path(2, nullptr, s.code_to_val.data()), MP_OP_MIN);
}
void sums(KfStar &s, int count)
{
    for (int i = 0; i < count; i++) s.add_exp(s.path(2, nullptr, s.code_to_val.data()), MP_OP_SUM);
}
void ten_sums(KfStar &s)
{
    sums(s, 10);
}
// One sum more than ten_sums. Both plans have the same signature, so the two cases show a limit on
// the number of sums that the digits do not carry.
void eleven_sums(KfStar &s)
{
    sums(s, 11);
}
// Starts at 3 because tables 1 and 2 are already there. With count 5 it fills entries 3, 4 and 5
// and sets the length to 6, since entry 0 is counted too. The added entries all borrow the first
// dimension's packed lines, so nothing new is allocated.
void packed_tables(KfStar &s, unsigned int count) // count packed first-step tables in all
{
    for (unsigned int t = 3; t <= count; t++) s.irel_to_ilines[t] = s.irel_d1->comp;
    s.P.irel_to_ilines_length = count + 1;
}
void five_tables(KfStar &s)
{
    packed_tables(s, 5);
}
void six_tables(KfStar &s)
{
    packed_tables(s, 6);
}
void where_count_countd(KfStar &s)
{
    s.add_exp(s.path(2), MP_OP_COUNT);
    s.add_exp(s.path(2), MP_OP_COUNTDISTINCT);
}
void unique_and_sequence(KfStar &s)
{
    s.add_exp(s.path(2), MP_OP_UNIQUE);
    s.add_exp(s.path(2), MP_OP_COUNTSEQUENCE);
}

} // namespace

TEST(KernelsFormSelect, SignatureDigitsPickTheRendering)
{
    // The first six digits name the rendering: 00011100000000000 gives sequential000111. The min
    // column sets digit 13, and unique and countsequence set digits 16 and 17; these lie among the
    // last eleven and force the full form.
    const SelectCase cases[] = {
        {"group by pareto codes, sum over a plain number", group_pareto_sum, "00011100000000000",
         "_f_max_perf_run_sequential000111"},
        {"group by plain ivals and nothing else", group_only, "00000000000000000",
         "_f_max_perf_run_sequential000000"},
        {"a min column", with_min, "00010000000010000", "_f_max_perf_run_sequential"},
        {"unique and countsequence columns", unique_and_sequence, "00000000000000011",
         "_f_max_perf_run_sequential"},
        {"ten sum columns", ten_sums, "00011000000000000", "_f_max_perf_run_sequential000110"},
        {"eleven sum columns", eleven_sums, "00011000000000000", "_f_max_perf_run_sequential"},
        {"five packed first-step tables", five_tables, "00000000000000000",
         "_f_max_perf_run_sequential000000"},
        {"six packed first-step tables", six_tables, "00000000000000000", "_f_max_perf_run_sequential"},
    };
    for (const SelectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh plan for each case, as the shapes only add to it.
        KfStar s(40, 3, 40, QV_YES, false);
        c.shape(s);
        VerboseLog log;
        t_kernel_fn fn = f_get_sequential_fn(&s.P);
        EXPECT_STREQ(f_kernel_name(fn), c.kernel);
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("signature (often): ") + c.signature + "\n"), std::string::npos)
            << text;
        bool full = std::string(c.kernel) == "_f_max_perf_run_sequential";
        std::string used =
            std::string(full ? "full function used: " : "optimized function used: ") + c.kernel;
        // The newline is part of the match because the full form's name is a prefix of every
        // specialised sequential name.
        EXPECT_NE(text.find(used + "\n"), std::string::npos) << text;
        // the chosen rendering runs the plan to the same end as the full form
        KfRun a(&s.P, KfStar::FIRST + 3, KfStar::FIRST + s.n, fn),
            b(&s.P, KfStar::FIRST + 3, KfStar::FIRST + s.n, _f_max_perf_run_sequential);
        // Results are compared group by group at the same index, so both renderings must also
        // number their groups in the same order.
        EXPECT_EQ(a.t->small_ival_count, b.t->small_ival_count);
        for (int g = 0; g < b.t->small_ival_count; g++)
            for (unsigned int i = 0; i < s.P.exp_len; i++)
                if (b.t->results[i]) {
                    EXPECT_EQ(a.t->results[i][g], b.t->results[i][g]);
                }
    }
}

TEST(KernelsFormSelect, WhereCountsAndTheIndexSourceNameTheirForms)
{
    KfStar s(40, 3, 40, QV_YES, true);
    where_count_countd(s);
    // Changes the word in the signature line from "often" to "rare"; the digits still decide the
    // form.
    s.P.is_rare_yn = 'y';
    VerboseLog log;
    EXPECT_STREQ(f_kernel_name(f_get_sequential_fn(&s.P)), "_f_max_perf_run_sequential111000");
    EXPECT_STREQ(f_kernel_name(f_get_index_fn(&s.P)), "_f_max_perf_run_index111000");
    std::string text = log.text();
    EXPECT_NE(text.find("signature (rare): 11100000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("optimized function used: _f_max_perf_run_index111000\n"), std::string::npos) << text;
}

TEST(KernelsFormSelect, SlowSelectRunsTheArrayFormWithoutADryRun)
{
    KfStar s(40, 3, 40, QV_YES, true);
    s.add_sum_and_count();
    s.sel.is_select_slow_yn = 'y';
    // The log has to be verbose here, or the missing signature line would not show that the dry
    // run was skipped.
    VerboseLog log;
    EXPECT_EQ(f_get_sequential_fn(&s.P), (t_kernel_fn)_f_max_perf_run_array);
    EXPECT_EQ(f_get_index_fn(&s.P), (t_kernel_fn)_f_max_perf_run_array);
    EXPECT_EQ(log.text().find("signature"), std::string::npos);
}

TEST(KernelsFormSelect, AnalyticFunctionAlwaysTakesTheFullForm)
{
    KfStar s(40, 3, 40, QV_YES, false);
    s.add_sum_and_count();
    s.sel.fn_res = (struct fn_result *)&s; // never called: the dry run looks up no row
    VerboseLog log;
    EXPECT_EQ(f_get_sequential_fn(&s.P), (t_kernel_fn)_f_max_perf_run_sequential);
    // Digit 10 is 1, which is among the last eleven, so the full form is due.
    EXPECT_NE(log.text().find("signature (often): 00111000010000000\n"), std::string::npos) << log.text();
    // Cleared before s is destroyed, so that its destructor cannot meet a pointer that is no real
    // fn_result.
    s.sel.fn_res = nullptr;
}

TEST(KernelsFormSelect, EveryRenderingHasItsName)
{
    for (unsigned int n = 0; n < KT_COMB_FORMS; n++) {
        std::string digits;
        // The lowest bit comes first: form 7 is named 111000 and form 56 is named 000111.
        for (int d = 0; d < 6; d++) digits += (n >> d) & 1 ? '1' : '0';
        EXPECT_EQ(std::string(f_kernel_name(KT_SEQUENTIAL_FORMS[n])), "_f_max_perf_run_sequential" + digits);
        EXPECT_EQ(std::string(f_kernel_name(KT_INDEX_FORMS[n])), "_f_max_perf_run_index" + digits);
    }
    EXPECT_STREQ(f_kernel_name(_f_max_perf_run_array), "_f_max_perf_run_array");
}

TEST(KernelsFormSelect, CellPositionsAreFoundByAddressOnly)
{
    // Longer than KT_LEN so that read[KT_LEN] is a real element just outside the accepted range.
    // The cells stay unset, since only their addresses matter.
    unsigned int read[KT_LEN + 10];
    unsigned int other;
    EXPECT_EQ(fn_get_pos(&read[0], read), 0);
    EXPECT_EQ(fn_get_pos(&read[KT_LEN - 1], read), KT_LEN - 1);
    EXPECT_EQ(fn_get_pos(&read[KT_LEN], read), -1);
    EXPECT_EQ(fn_get_pos(&other, read), -1);
    EXPECT_EQ(fn_get_pos(nullptr, read), -1);
}

TEST(KernelsFormSelect, DebugListingComesFromRealThreadsOnly)
{
    KfStar s(40, 3, 40, QV_YES, true);
    s.add_sum_and_count();
    char saved = DEBUG;
    DEBUG = 'y';
    testing::internal::CaptureStdout();
    t_kernel_fn fn = f_get_sequential_fn(&s.P); // the dry run prints nothing
    std::string dry = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    {
        // The inner scope ends the run before the capture is read, so output up to its destruction
        // is included.
        KfRun run(&s.P, KfStar::FIRST + 2, KfStar::FIRST + 30, fn);
    }
    std::string real = testing::internal::GetCapturedStdout();
    DEBUG = saved;
    EXPECT_EQ(dry.find("##"), std::string::npos);
    EXPECT_NE(real.find("## -- irel (often): 12->40 \n"), std::string::npos) << real;
    // the identity entry and the two dimensions' packed lines, read1 cells 0, 1, 2
    EXPECT_NE(real.find("## -- NCOMP iline: 0->0 \n"), std::string::npos) << real;
    EXPECT_NE(real.find("## -- COMP iline: 0->1 1->2 \n"), std::string::npos) << real;
    EXPECT_NE(real.find("## -- WHERE ival: 0->0 \n"), std::string::npos) << real;
    EXPECT_NE(real.find("## -- GBY ival: 0->1 \n"), std::string::npos) << real;
}
