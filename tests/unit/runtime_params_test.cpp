// Parameter kinds, validation, run-time rules, recording, forced insert values and
// the configuration-file loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "runtime/runtime.h"

namespace
{

// Parameters live in process-wide globals, so the fixture saves what other suites depend on and
// starts each test from the defaults. The log goes to a temporary file because part of what is
// checked is what f_set_param writes there.
class ParamsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_log_ = LOG_FILE;
        LOG_FILE = tmpfile();
        ASSERT_NE(LOG_FILE, nullptr);
        // The sizes have to be saved before f_set_param_default overwrites them further down.
        saved_u_ = U;
        saved_cell_block_ = CELL_BLOCK_INCREMENT_SIZE;
        saved_small_ = ARRAY_BLOCK_SIZE_SMALL;
        saved_big_ = ARRAY_BLOCK_SIZE_BIG;
        utility_ = UTILITY{};
        // U must point to valid storage before the defaults are set, because setting the separator
        // and the float precision also writes into it.
        U = &utility_;
        FILE_BLOCK_SIZE = 10000000u;
        ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO;
        f_set_param_default();
        Log(); // drop the lines of the defaults
    }
    void TearDown() override
    {
        // Put back before the defaults are set again, so that they land in the process's own
        // structure and not in utility_, which dies with the fixture.
        U = saved_u_;
        f_set_param_default(); // other suites of the process expect the defaults in place
        // but the cell store and the arrays already made are addressed with these sizes
        CELL_BLOCK_INCREMENT_SIZE = saved_cell_block_;
        // These come after f_set_param_default as well, since that call would otherwise put its
        // own sizes over them.
        ARRAY_BLOCK_SIZE_SMALL = saved_small_;
        ARRAY_BLOCK_SIZE_BIG = saved_big_;
        // Closed this late because setting the defaults above still writes to the log.
        fclose(LOG_FILE);
        LOG_FILE = saved_log_;
        LOG_VERBOSE = 'n';
        f_init_debug(QV_YES);
    }
    // the log written since the last call
    std::string Log()
    {
        // Reading empties the file, so each call gives the lines written since the previous one.
        // Tests also call it just to throw away lines they do not want to search.
        fflush(LOG_FILE);
        rewind(LOG_FILE);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, LOG_FILE)) > 0) text.append(buf, n);
        // The rewind matters as much as the truncation: writing on at the old offset would leave
        // zero bytes in front of the next text.
        if (ftruncate(fileno(LOG_FILE), 0) == 0) rewind(LOG_FILE);
        return text;
    }
    // Looks a parameter up by its exact name among the recorded entries; null means it has not
    // been recorded, which also holds for known parameters without a default until they are first
    // set.
    QV_PARAM *Param(const char *name)
    {
        for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS; i++)
            if (strcmp(GLOBAL_QV_PARAMS[i]->name, name) == 0) return GLOBAL_QV_PARAMS[i];
        return nullptr;
    }
    // Gives the recorded display text, which can differ from the text passed in: "0.8" for
    // PARETO_LIMIT is shown as "80 %". The placeholder for a missing entry makes a comparison fail
    // instead of reading through null.
    std::string Shown(const char *name)
    {
        QV_PARAM *p = Param(name);
        return p != nullptr ? p->value : "<absent>";
    }
    // err_ is cleared first, so a code left by an earlier call cannot satisfy a check. A startup
    // of 'y' acts like the configuration file and 'n' like a change at run time, where some
    // parameters are fixed.
    unsigned int Set(const char *name, const char *value, char startup = 'y')
    {
        err_ = 0;
        return f_set_param(name, value, startup, &err_);
    }
    void LoadConf(std::string text)
    {
        // The parser gets a writable buffer, so the text is copied into the fixture, where it also
        // outlives this call.
        conf_ = text;
        MY_FILE mf{};
        // The field separator is ':' here, independent of FILE_SEPARATOR, so commas inside a value
        // do not split it.
        f_file_load_from_string(&mf, conf_.data(), 0, ':');
        f_set_param_from_file(&mf);
    }
    // Copies the names in use, in order. Slots past INSERT_FORCE_VALUES_LEN are not part of the
    // list and must not be read.
    std::vector<std::string> ForcedNames()
    {
        return std::vector<std::string>(INSERT_FORCE_VALUES_CT_NAME,
                                        INSERT_FORCE_VALUES_CT_NAME + INSERT_FORCE_VALUES_LEN);
    }
    unsigned int err_ = 0;
    std::string conf_;
    FILE *saved_log_ = nullptr;
    UTILITY *saved_u_ = nullptr;
    long saved_cell_block_ = 0;
    unsigned int saved_small_ = 0, saved_big_ = 0;
    // What U points to while a test runs.
    UTILITY utility_;
};

TEST_F(ParamsTest, DefaultsAreStoredAndShown)
{
    EXPECT_EQ(TCP_PORT, 2219);
    EXPECT_EQ(TCP_PORT_TRANSAC, -1);
    EXPECT_EQ(CPU_COUNT, 20u);
    EXPECT_EQ(SLEEP_AFTER_SQL, 'y');
    EXPECT_STREQ(INTERNAL_FILES_DIR, "../STORAGE/INT");
    EXPECT_STREQ(INIT_FILE_PATH, "./init.qv");
    EXPECT_EQ(HEADER, QV_YES);
    EXPECT_EQ(ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE, QV_NO);
    // Larger than a signed 32-bit integer can hold, hence the unsigned literal.
    EXPECT_EQ(PARTITION_LINE_COUNT, 3000000000u);
    EXPECT_EQ(MAX_GBY_BOOSTER_LEN, 200000);
    EXPECT_EQ(MAX_COUNT_DISTINCT_THREAD_SIZE, 30000000000L);
    // 0.1 is rounded to single precision before it becomes bytes
    EXPECT_EQ(CELL_BLOCK_INCREMENT_SIZE, 100000001L);
    // As a float 0.1 is about 0.1000000015, which times 10^9 gives 100000001 bytes. The text has
    // two decimals, so the extra byte does not show.
    EXPECT_EQ(Shown("CELL_BLOCK_INCREMENT_SIZE_GB"), "0.10 GB");
    EXPECT_FLOAT_EQ(PARETO_LIMIT, 1.0f);
    EXPECT_EQ(Shown("PARETO_LIMIT"), "100 %");
    // Lists are stored with a comma at both ends, so a name can be searched as ",name," without
    // matching part of a longer one.
    EXPECT_STREQ(IN_MEMORY_BIG_TABLES, ",*,");
    EXPECT_STREQ(NOT_IN_MEMORY_BIG_TABLES, ",-1,");
    EXPECT_STREQ(MAX_PERF_FILTER_COL_TYPE, "-1");
    EXPECT_STREQ(FLOAT_PRECISION_STRING, "%.3f");
    EXPECT_STREQ(U->FLOAT_PRECISION_STRING, "%.3f");
    EXPECT_EQ(FILE_SEPARATOR, ',');
    EXPECT_STREQ(FILE_SEPARATOR_STRING, ",");
    EXPECT_EQ(U->FILE_SEPARATOR, ',');
    // The defaults already include one forced value, which takes position 0. Later tests count
    // from there.
    EXPECT_EQ(ForcedNames(), std::vector<std::string>{"col_type_name"});
    EXPECT_STREQ(INSERT_FORCE_VALUES_VAL[0], "forced_value");
    // settings fixed with the defaults
    EXPECT_EQ(DEBUG_MEM, QV_NO);
    EXPECT_EQ(CELL_BLOCK_FRAG_LIMIT, 50u);
    EXPECT_STREQ(MAX_PERF_QTY_PATTERNS, "NO_DATA");
    EXPECT_EQ(SELECT_CACHE, QV_YES);
}

TEST_F(ParamsTest, TableRecordsDefaultsHelpTextsAndOrder)
{
    ASSERT_GT(GLOBAL_QV_PARAMS_POS, 0u);
    // Entries stand in the order in which they were first recorded, so the first and last names
    // pin the order of the defaults.
    EXPECT_STREQ(GLOBAL_QV_PARAMS[0]->name, "TCP_PORT");
    EXPECT_STREQ(GLOBAL_QV_PARAMS[GLOBAL_QV_PARAMS_POS - 1]->name, "DEBUG");
    // Right after the defaults nothing has been updated, so the value and the remembered default
    // must agree for each entry.
    for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS; i++)
        EXPECT_STREQ(GLOBAL_QV_PARAMS[i]->default_value, GLOBAL_QV_PARAMS[i]->value)
            << GLOBAL_QV_PARAMS[i]->name;
    EXPECT_EQ(Param("CELL_BLOCK_INCREMENT_SIZE_B"), nullptr); // it has no default
    EXPECT_STREQ(Param("CACHE")->comment, "-");
    EXPECT_STREQ(Param("MAX_PERF_FILES_DIR")->comment, "string, QV \"memory image\" storage location");
    // The part after the dot belongs to the name, so a forced value is recorded under its full
    // key.
    EXPECT_STREQ(
        Param("INSERT_FORCE_VALUE.col_type_name")->comment,
        "string: forced value during insert of this col_type in a big table, unset means \"not active\"");
    EXPECT_STREQ(
        Param("USE_INDEX_LIMIT")->comment,
        "integer (>0 and <100), if a where clause targets less than x% of the lines then index scan is done");
}

// One call of f_set_param with its outcome. For a refused value, shown holds the default, which
// proves that the table entry was not touched.
struct ValueCase {
    const char *name;
    const char *value;
    unsigned int err;   // 0: accepted
    const char *shown;  // accepted: the text shown; refused: the text kept
    const char *reason; // refused with 203: the reason logged
};

TEST_F(ParamsTest, ValuesAreValidatedByKind)
{
    // The table below keeps pointers into these two strings, so they must live as long as it does.
    const std::string text1000(1000, 't'), text1001(1001, 't');
    // Many rows sit on a border. Yes/no values are read by their first character, lower case only,
    // so "no thanks" is accepted and "Y" is not. 4294967296 is 2^32, one more than an unsigned
    // 32-bit integer holds, whereas MAX_GBY_BOOSTER_LEN takes 5000000000. Number texts may have
    // spaces around them but no trailing letters.
    const ValueCase cases[] = {
        {"HEADER", "yes", 0, "y", nullptr},
        {"HEADER", "no thanks", 0, "n", nullptr},
        {"HEADER", "Y", 203, "y", "y/n expected"},
        {"LOG_VERBOSE", "", 203, "n", "y/n expected"},
        {"CPU_COUNT", "8", 0, "8", nullptr},
        {"CPU_COUNT", " 12 ", 0, "12", nullptr},
        {"CPU_COUNT", "abc", 203, "20", "unsigned integer expected"},
        {"CPU_COUNT", "-5", 203, "20", "unsigned integer expected"},
        {"CPU_COUNT", "4294967296", 203, "20", "unsigned integer expected"},
        {"CPU_COUNT", "12abc", 203, "20", "unsigned integer expected"},
        {"CPU_COUNT", "0", 203, "20", ">0 and <=1024 expected"},
        {"CPU_COUNT", "1024", 0, "1024", nullptr},
        // more threads than any host gives: work split by it wrapped or asked for billions of threads
        {"CPU_COUNT", "1025", 203, "20", ">0 and <=1024 expected"},
        {"CPU_COUNT", "2147483648", 203, "20", ">0 and <=1024 expected"},
        // every number text is given room for its digits: billions of them ended the server
        {"FLOAT_PRECISION", "0", 0, "0", nullptr},
        {"FLOAT_PRECISION", "100", 0, "100", nullptr},
        {"FLOAT_PRECISION", "101", 203, "3", "<=100 expected"},
        {"FLOAT_PRECISION", "2147483648", 203, "3", "<=100 expected"},
        {"ARRAY_BLOCK_SIZE_BIG", "0", 203, "10000", ">0 expected"},
        {"ARRAY_BLOCK_SIZE_SMALL", "0", 203, "100", ">0 expected"},
        {"MEMORY_MAX_GB", "0", 0, "0", nullptr},
        {"USE_INDEX_LIMIT", "100", 203, "2", ">0 and <100 expected"},
        {"USE_INDEX_LIMIT", "0", 203, "2", ">0 and <100 expected"},
        {"USE_INDEX_WITH_SORT_LIMIT", "99", 0, "99", nullptr},
        {"TCP_PORT", "3000", 0, "3000", nullptr},
        {"TCP_PORT", "port", 203, "2219", "integer expected"},
        {"TCP_PORT_TRANSAC", "-7", 0, "-7", nullptr},
        {"MAX_GBY_BOOSTER_LEN", "5000000000", 0, "5000000000", nullptr},
        {"PARETO_LIMIT", "0.8", 0, "80 %", nullptr},
        {"PARETO_LIMIT", "most", 203, "100 %", "number expected"},
        {"CELL_BLOCK_INCREMENT_SIZE_GB", "0", 203, "0.10 GB", ">0 expected"},
        {"CELL_BLOCK_INCREMENT_SIZE_GB", "2", 0, "2.00 GB", nullptr},
        {"FILE_SEPARATOR", "", 203, ",", "one character expected"},
        {"FILE_SEPARATOR", ";;", 0, ";", nullptr},
        {"NEW_COLUMN_NULL_STRING", text1000.c_str(), 0, text1000.c_str(), nullptr},
        {"NEW_COLUMN_NULL_STRING", text1001.c_str(), 203, "NO_DATA", "limited to 1000 characters"},
        {"IN_MEMORY_BIG_TABLES", text1001.c_str(), 203, ",*,", "limited to 1000 characters"},
        {"IN_MEMORY_BIG_TABLES", "Sales,BIG_one", 0, ",sales,big_one,", nullptr},
        {"IN_MEMORY_BIG_TABLES", ",Sales,", 0, ",sales,", nullptr},
        {"MAX_PERF_FILTER_COL_TYPE", "Region", 0, "region", nullptr},
        {"MAX_PERF_FILTER_FN", "Keep_Case", 0, "Keep_Case", nullptr},
    };
    for (const ValueCase &c : cases) {
        // Needed because the cases share parameters: a refused CPU_COUNT is expected to show 20,
        // not the 8 or 12 accepted before it.
        f_set_param_default(); // fresh defaults for every case
        Log();
        unsigned int result = Set(c.name, c.value);
        // Taken once into a variable, since reading empties the log and two searches follow.
        std::string log = Log();
        EXPECT_EQ(result, c.err == 0 ? QV_YES : QV_NO) << c.name << "=" << c.value;
        EXPECT_EQ(err_, c.err) << c.name << "=" << c.value;
        EXPECT_EQ(Shown(c.name), c.shown) << c.name << "=" << c.value;
        if (c.reason != nullptr) {
            EXPECT_NE(log.find(std::string("  -> parameter name : ") + c.name), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("  -> error : ") + c.reason), std::string::npos) << log;
        }
    }
}

// The table entry and the global are separate, so a refused value must be stopped before either
// changes. For the separator this includes the copy in U.
TEST_F(ParamsTest, RefusedValuesKeepTheGlobals)
{
    ASSERT_EQ(Set("CPU_COUNT", "-5"), QV_NO);
    EXPECT_EQ(CPU_COUNT, 20u);
    ASSERT_EQ(Set("FILE_SEPARATOR", ""), QV_NO);
    EXPECT_EQ(FILE_SEPARATOR, ',');
    EXPECT_EQ(U->FILE_SEPARATOR, ',');
    // This parameter has no entry of its own yet, but it sets the same global as
    // CELL_BLOCK_INCREMENT_SIZE_GB, which must keep its default.
    ASSERT_EQ(Set("CELL_BLOCK_INCREMENT_SIZE_B", "0"), QV_NO);
    EXPECT_EQ(CELL_BLOCK_INCREMENT_SIZE, 100000001L);
}

TEST_F(ParamsTest, SideEffectsOfSpecialParameters)
{
    // The separator is held in three places, as a character, as a string and in U. They have to
    // change together.
    ASSERT_EQ(Set("FILE_SEPARATOR", "|"), QV_YES);
    EXPECT_EQ(FILE_SEPARATOR, '|');
    EXPECT_STREQ(FILE_SEPARATOR_STRING, "|");
    EXPECT_EQ(U->FILE_SEPARATOR, '|');

    ASSERT_EQ(Set("FLOAT_PRECISION", "5"), QV_YES);
    EXPECT_STREQ(FLOAT_PRECISION_STRING, "%.5f");
    // This compares addresses, not text: U has to share the global format string rather than keep
    // an older one.
    EXPECT_EQ(U->FLOAT_PRECISION_STRING, FLOAT_PRECISION_STRING);

    ASSERT_EQ(Set("MAX_COUNT_DISTINCT_THREAD_SIZE_GB", "2"), QV_YES);
    // A GB is 10^9 bytes here, not 2^30, so 2 becomes 2000000000.
    EXPECT_EQ(MAX_COUNT_DISTINCT_THREAD_SIZE, 2000000000L);

    ASSERT_EQ(Set("CELL_BLOCK_INCREMENT_SIZE_B", "4096"), QV_YES);
    EXPECT_EQ(CELL_BLOCK_INCREMENT_SIZE, 4096);
    EXPECT_STREQ(Param("CELL_BLOCK_INCREMENT_SIZE_B")->default_value, "4096 B"); // its first value
    EXPECT_STREQ(Param("CELL_BLOCK_INCREMENT_SIZE_B")->comment,
                 Param("CELL_BLOCK_INCREMENT_SIZE_GB")->comment);

    ASSERT_EQ(Set("LOG_VERBOSE", "y"), QV_YES);
    // The new threshold is in place without a separate f_init_debug call: id 45 goes to 7 with 'y'
    // and is switched off again with 'n'.
    EXPECT_EQ(DEBUG_FUNCTION[45], 7u);
    ASSERT_EQ(Set("LOG_VERBOSE", "n"), QV_YES);
    EXPECT_EQ(DEBUG_FUNCTION[45], QV_LOG_OFF);
}

TEST_F(ParamsTest, SequenceColumnsResetAnEarlierParetoLimit)
{
    // The order is the point of this test. Setting SEQUENCE_COLUMNS looks at the limit in force,
    // 0.8, raises it to 1 and logs the change. It sets no lasting block, so the 0.5 given later
    // stands.
    ASSERT_EQ(Set("PARETO_LIMIT", "0.8"), QV_YES);
    ASSERT_EQ(Set("SEQUENCE_COLUMNS", "seq"), QV_YES);
    EXPECT_FLOAT_EQ(PARETO_LIMIT, 1.0f);
    EXPECT_EQ(Shown("PARETO_LIMIT"), "100 %");
    EXPECT_NE(
        Log().find(
            "current PARETO_LIMIT is 80 % which is not compatible with SEQUENCE_COLUMNS -> change to 100 %"),
        std::string::npos);
    ASSERT_EQ(Set("PARETO_LIMIT", "0.5"), QV_YES); // a limit set afterwards is kept
    EXPECT_FLOAT_EQ(PARETO_LIMIT, 0.5f);
}

TEST_F(ParamsTest, RunTimeChangesOfFixedParametersAreRefused)
{
    const char *fixed[] = {"PROD_SERVER",
                           "PIN_MEMORY",
                           "CELL_BLOCK_INCREMENT_SIZE_GB",
                           "CELL_BLOCK_INCREMENT_SIZE_B",
                           "TCP_PORT",
                           "TCP_PORT_TRANSAC",
                           "ARRAY_BLOCK_SIZE_BIG",
                           "ARRAY_BLOCK_SIZE_SMALL",
                           "TRANSAC_BIND_ADDRESS"};
    for (const char *name : fixed) {
        // The startup flag 'n' makes this a run-time change. The refusal has its own code, 204, so
        // it can be told from an invalid value (203) or an unknown name (202). It also holds for
        // CELL_BLOCK_INCREMENT_SIZE_B, which has no recorded entry at this point.
        EXPECT_EQ(Set(name, "1", 'n'), QV_NO) << name;
        EXPECT_EQ(err_, 204u) << name;
    }
    EXPECT_EQ(TCP_PORT, 2219);
    EXPECT_EQ(Set("TCP_PORT", "3000", 'y'), QV_YES); // the configuration file may
    // CPU_COUNT is not among the fixed ones, so the same flag lets it through and the global
    // follows.
    EXPECT_EQ(Set("CPU_COUNT", "4", 'n'), QV_YES);
    EXPECT_EQ(CPU_COUNT, 4u);
}

TEST_F(ParamsTest, UnknownNamesAreRefusedAndCommentsAreNotLogged)
{
    EXPECT_EQ(Set("cpu_count", "4"), QV_NO); // names are compared exactly
    EXPECT_EQ(err_, 202u);
    EXPECT_EQ(CPU_COUNT, 20u);
    EXPECT_EQ(Param("cpu_count"), nullptr);
    // This read also empties the log, so the last check of the test sees just what the comment and
    // the empty name produced.
    std::string log = Log();
    EXPECT_NE(log.find("  -> parameter name : cpu_count"), std::string::npos);
    EXPECT_NE(log.find("  -> error code : 202"), std::string::npos);
    // A name starting with '#' and an empty name are refused like unknown ones, but silently;
    // otherwise comments in a configuration file would fill the log with errors.
    EXPECT_EQ(Set("# a comment", "x"), QV_NO);
    EXPECT_EQ(Set("", "x"), QV_NO);
    EXPECT_EQ(Log(), "");
}

TEST_F(ParamsTest, UpdatesKeepTheFirstValueAsDefault)
{
    ASSERT_EQ(Set("CPU_COUNT", "8"), QV_YES);
    EXPECT_STREQ(Param("CPU_COUNT")->value, "8");
    // The default is the value from the first recording, and later updates leave it alone.
    EXPECT_STREQ(Param("CPU_COUNT")->default_value, "20");
    EXPECT_NE(Log().find("parameter CPU_COUNT : 8 (update)"), std::string::npos);
    // The caller owns the returned text and has to free it. An unknown name gives null, which must
    // be checked before the text is used.
    char *def = f_qv_param_default("CPU_COUNT");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(Set("CPU_COUNT", def, 'n'), QV_YES); // `set` with "default"
    f_low_free_string(def);
    EXPECT_EQ(CPU_COUNT, 20u);
    EXPECT_EQ(f_qv_param_default("NOT_A_PARAMETER"), nullptr);
}

TEST_F(ParamsTest, ForcedInsertValues)
{
    // The col_type is stored in lower case, so CT_A here and ct_a further down are the same entry.
    // Position 0 is taken by the default, which makes this one number 1.
    ASSERT_EQ(Set("INSERT_FORCE_VALUE.CT_A", "a1"), QV_YES);
    EXPECT_NE(Log().find("  -> NEW INSERT_FORCE_VALUE at pos 1"), std::string::npos);
    ASSERT_EQ(Set("INSERT_FORCE_VALUE.ct_b", "b1"), QV_YES);
    ASSERT_EQ(Set("INSERT_FORCE_VALUE.ct_c", "c1"), QV_YES);
    ASSERT_EQ(Set("INSERT_FORCE_VALUE.ct_a", "a2"), QV_YES); // same col_type, new value
    EXPECT_EQ(ForcedNames(), (std::vector<std::string>{"col_type_name", "ct_a", "ct_b", "ct_c"}));
    EXPECT_STREQ(INSERT_FORCE_VALUES_VAL[1], "a2");

    // Removing position 2 shifts ct_c from 3 to 2. Names and values are parallel arrays, so both
    // have to shift, and the value is checked as well.
    ASSERT_EQ(Set("INSERT_FORCE_VALUE.CT_B", "unset"), QV_YES); // later entries move up in order
    EXPECT_EQ(ForcedNames(), (std::vector<std::string>{"col_type_name", "ct_a", "ct_c"}));
    EXPECT_STREQ(INSERT_FORCE_VALUES_VAL[2], "c1");
    EXPECT_STREQ(Param("INSERT_FORCE_VALUE.CT_B")->value, "unset"); // recorded under the key as given

    // Forced values apply to big tables. A null table skips that check and looks the name up
    // directly, while a small table gets -1 even for a listed name.
    TABLE big{}, small{};
    big.is_big_table = QV_YES;
    small.is_big_table = QV_NO;
    EXPECT_EQ(f_get_col_type_insert_pos(&big, "ct_c"), 2);
    EXPECT_EQ(f_get_col_type_insert_pos(nullptr, "ct_c"), 2);
    EXPECT_EQ(f_get_col_type_insert_pos(&small, "ct_c"), -1);
    EXPECT_EQ(f_get_col_type_insert_pos(&big, "ct_b"), -1);

    // The part after the prefix must be one non-empty name. A second dot or nothing at all makes
    // the key an unknown parameter, hence 202 and not 203.
    EXPECT_EQ(Set("INSERT_FORCE_VALUE.a.b", "x"), QV_NO);
    EXPECT_EQ(err_, 202u);
    EXPECT_EQ(Set("INSERT_FORCE_VALUE.", "x"), QV_NO);
    EXPECT_EQ(err_, 202u);
}

TEST_F(ParamsTest, ParameterTableIsBounded)
{
    // every forced-value key is a parameter of its own, so the table fills up first
    unsigned int accepted = 0;
    while (Set(("INSERT_FORCE_VALUE.ct" + std::to_string(accepted)).c_str(), "v") == QV_YES) accepted++;
    // The loop ends at the first refusal, so accepted is the number of keys that got in, and err_
    // belongs to the one after them.
    EXPECT_EQ(err_, 203u);
    EXPECT_NE(Log().find("  -> error : limited to 1000 entries"), std::string::npos);
    EXPECT_EQ(GLOBAL_QV_PARAMS_POS, GLOBAL_QV_PARAMS_LEN);
    // The extra one is the default entry. An exact match also shows that the refused key left
    // nothing behind in the list of forced values.
    EXPECT_EQ(INSERT_FORCE_VALUES_LEN, accepted + 1);
    // parameters already recorded still change
    EXPECT_EQ(Set("CPU_COUNT", "3"), QV_YES);
    // Works on a full table because the key already has its entry. It leaves the list of forced
    // values, so the count falls from accepted + 1 to accepted.
    EXPECT_EQ(Set("INSERT_FORCE_VALUE.ct0", "unset"), QV_YES);
    EXPECT_EQ(INSERT_FORCE_VALUES_LEN, accepted);
}

TEST_F(ParamsTest, ConfigurationFileCommentsAndRefusedPairs)
{
    // The comment line is a single field without a partner. It must be skipped alone, or the
    // fields after it would be paired one off and TCP_PORT would be taken for a value.
    LoadConf("# the port\nTCP_PORT:3000\n");
    EXPECT_EQ(TCP_PORT, 3000);
    std::string log = Log();
    EXPECT_EQ(log.find("-> error"), std::string::npos) << log;

    // the unknown name's value is read again as a name, which is refused as well
    LoadConf("UNKNOWN:1\r\nCPU_COUNT:8\r\n");
    // After a refusal the reader moves on by one field, not two: UNKNOWN fails, then "1" fails as
    // a name, and CPU_COUNT meets its 8 again. The 8 also arrives without the carriage return of
    // its line.
    EXPECT_EQ(CPU_COUNT, 8u);
    log = Log();
    EXPECT_NE(log.find("  -> parameter name : UNKNOWN"), std::string::npos) << log;
    EXPECT_NE(log.find("  -> parameter name : 1"), std::string::npos) << log;

    // an invalid value too: "Y" pairs with "CPU_COUNT", which then pairs with 7
    LoadConf("HEADER:Y\nCPU_COUNT:7\n");
    EXPECT_EQ(HEADER, QV_YES);
    EXPECT_EQ(CPU_COUNT, 7u);

    // Three things at once: a value with a comma stays whole, the name after INSERT_FORCE_VALUE is
    // lowered, and the text ends in a name with no value and no newline.
    LoadConf("IN_MEMORY_BIG_TABLES:Tab1,TAB2\nINSERT_FORCE_VALUE.Region:north\nSO_FILE_NAME");
    EXPECT_STREQ(IN_MEMORY_BIG_TABLES, ",tab1,tab2,");
    EXPECT_EQ(ForcedNames(), (std::vector<std::string>{"col_type_name", "region"}));
    EXPECT_STREQ(SO_FILE_NAME, "quelvanix.so"); // a name without a value is ignored
}

TEST_F(ParamsTest, ShippedConfigurationHoldsEveryDefault)
{
    std::string path = std::string(__FILE__);
    // Cuts the source path at its last "/tests/" to get the project root, so the test needs a
    // __FILE__ that contains that directory and does not depend on where it is run.
    path = path.substr(0, path.rfind("/tests/")) + "/run/quelvanix.conf";
    MY_FILE mf{};
    ASSERT_EQ(f_file_load(&mf, path.c_str(), ':', QV_YES), QV_YES) << path;
    // Counted before the file is read. The same count afterwards means that the file names no
    // parameter beyond those with a default.
    const unsigned int defaults_count = GLOBAL_QV_PARAMS_POS;
    // Drops lines logged so far, so that the updates searched for below can come from the file
    // alone.
    Log();
    f_set_param_from_file(&mf);
    f_mem_free_file(mf);
    std::string log = Log();
    EXPECT_EQ(log.find("-> error"), std::string::npos) << log; // every comment is one field
    EXPECT_EQ(GLOBAL_QV_PARAMS_POS, defaults_count);
    for (unsigned int i = 0; i < GLOBAL_QV_PARAMS_POS; i++) {
        QV_PARAM *p = GLOBAL_QV_PARAMS[i];
        EXPECT_STREQ(p->value, p->default_value) << p->name;
        // Comparing value and default is not enough, since a parameter left out of the file would
        // pass as well. The "(update)" line appears when the file really sets it.
        std::string line = std::string("parameter ") + p->name + " : " + p->value + " (update)";
        EXPECT_NE(log.find(line), std::string::npos) << line; // written out in the file
    }
}

} // namespace
