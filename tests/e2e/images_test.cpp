// The in-memory images of the views through the real server: the often/rare
// split counted by hand in desc view, the image files and _DESC_Z written by a
// save (never by a refresh), mapped back at the next start without a rewrite,
// computed and saved by a start without descriptor, a backup's own image tree,
// a refused save that keeps the previous descriptor, the descriptor lines a
// start refuses or warns about, the files whose loss stops the start, the
// refresh-online child made visible then retired, and the max-perf filter that
// leaves lines out of the images, with the settings that stop the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace fs = std::filesystem;

namespace
{

const std::string success = qv_one_column("success");

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Images : public ::testing::Test
{
  protected:
    void start()
    {
        qv.start_background();
        ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
        s = std::make_unique<QvSession>(qv.port());
        ASSERT_NE(s->ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    }
    void stop()
    {
        s.reset();
        qv.stop();
        qv.remove_file("qv_start.ok");
    }
    void restart()
    {
        stop();
        start();
    }
    void ok(const std::string &sql) { ASSERT_EQ(s->ask(sql), success) << sql; }

    // sales (big) joined on its key to the merge table shops; qty holds 1 on
    // eight lines, 2 and 3 on one line each
    void make_star()
    {
        for (const char *sql :
             {"create col_type shop as text", "create merge table shops (shop shop, region text)",
              "create big table sales (shop shop, qty number)",
              "create view v as select * from sales, shops where sales.shop = shops.shop",
              "insert into shops values ('s1','north')('s2','south')",
              "insert into sales values "
              "('s1','1')('s2','1')('s1','2')('s1','1')('s2','1')('s1','1')('s2','3')"
              "('s1','1')('s2','1')('s1','1')"})
            ok(sql);
    }
    // fields of one view's row of desc view, joined by blanks
    std::string view_fields(const std::string &view, const std::vector<size_t> &which)
    {
        for (const std::string &line : qv_lines(qv_reply_text(s->ask("desc view")))) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
            if (f.size() < 12 || f[0] != view) continue;
            std::string out;
            for (size_t i : which) out += (out.empty() ? "" : " ") + f[i];
            return out;
        }
        return "";
    }
    // mp_rare_count, mp_often_count, mp_count, is_mp_dirty
    std::string counts(const std::string &view = "v") { return view_fields(view, {7, 8, 9, 4}); }
    // r_online_count, mp_r_online_count
    std::string online_counters() { return view_fields("v", {10, 11}); }
    fs::path images() { return fs::path(qv.run_dir()) / ".." / "STORAGE" / "MAX_PERF"; }
    std::string desc() { return slurp(images() / "_DESC_Z"); }
    std::vector<std::string> desc_lines() { return qv_lines(desc()); }
    bool has_image(const std::string &name) { return fs::exists(images() / name); }
    // words `from` to `count` - 1 of an image file (fewer when it is shorter)
    std::vector<unsigned int> words(const std::string &name, size_t from, size_t count)
    {
        std::string bytes = slurp(images() / name);
        std::vector<unsigned int> out;
        for (size_t i = from; i < count && 4 * i + 4 <= bytes.size(); i++) {
            uint32_t w;
            memcpy(&w, bytes.data() + 4 * i, 4);
            out.push_back(w);
        }
        return out;
    }
    // the star saved, then the next start computes the images (no _DESC_Z)
    void saved_star()
    {
        start();
        make_star();
        ok("refresh dirty views");
        ok("save");
        stop();
    }
    // the next start computes the images with this filter
    void filter_without_descriptor(const std::string &col_type, const std::string &fn)
    {
        qv.set_param("MAX_PERF_FILTER_COL_TYPE", col_type);
        qv.set_param("MAX_PERF_FILTER_FN", fn);
        fs::remove(images() / "_DESC_Z");
    }

    QvServer qv;
    std::unique_ptr<QvSession> s;
};

TEST_F(Images, ParetoLimitSplitsLinesIntoOftenAndRare)
{
    start();
    make_star();
    EXPECT_EQ(counts(), "0 0 0 y") << "no images before the refresh";
    ok("refresh dirty views");
    EXPECT_EQ(counts(), "0 20 20 n") << "PARETO_LIMIT 1: every value that occurs is often";
    ok("save");
    stop();
    qv.set_param("PARETO_LIMIT", "0.5");
    start();
    EXPECT_EQ(counts(), "0 20 20 n") << "a start with _DESC_Z examines no view";
    ok("refresh_force dirty views");
    // value 1 alone passes half of the ten lines: the lines of 2 and 3 are rare
    EXPECT_EQ(counts(), "2 18 20 n") << "PARETO_LIMIT 0.5";
}

TEST_F(Images, SaveWritesTheImagesAndTheDescriptorThatTheNextStartMaps)
{
    qv.set_param("PARETO_LIMIT", "0.5");
    start();
    make_star();
    ok("create view volatile_v as select * from sales");
    ok("refresh dirty views");
    EXPECT_FALSE(has_image("ival_often__v.sales.qty")) << "a refresh writes no image file";

    ok("save");
    std::vector<std::string> lines = desc_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "30,5");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "6,v,20,18,2"), lines.end()) << desc();
    // one line per image: kind, view, table position, column, -1, pareto type, file, size[, counts]
    const std::vector<std::string> expected = {"4,v,0,1,-1,11,ival_often__v.sales.qty,",
                                               "4,v,0,1,-1,12,ival_rare__v.sales.qty,",
                                               "5,v,0,1,-1,11,float_often__v.sales.qty,",
                                               "7,v,0,1,-1,11,pareto_conv_normal__v.sales.qty,",
                                               "8,v,0,1,-1,11,pareto_conv_reverse__v.sales.qty,",
                                               "4,v,1,0,-1,10,ival_no_pareto__v.shops.shop,",
                                               "4,v,1,-1,-1,11,iline_often__v.shops,",
                                               "20,v,1,-1,-1,10,index_pk_to_irels_sorted__v.shops,",
                                               "26,v,1,1,-1,10,index_ival_to_pks_start__v.shops_region,"};
    for (const std::string &prefix : expected) {
        auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
        ASSERT_NE(at, lines.end()) << prefix << "\n" << desc();
        std::string file = prefix.substr(0, prefix.size() - 1);
        file = file.substr(file.rfind(',') + 1);
        std::string rest = at->substr(prefix.size());
        EXPECT_EQ(fs::file_size(images() / file), std::stoull(rest.substr(0, rest.find(',')))) << *at;
    }
    // the rare image of qty holds the two rare lines' ivals, one word each
    EXPECT_EQ(fs::file_size(images() / "ival_rare__v.sales.qty"), 8u);
    EXPECT_EQ(desc().find("volatile"), std::string::npos) << "volatile views are never saved";
    for (const auto &e : fs::directory_iterator(images()))
        EXPECT_EQ(e.path().filename().string().find("volatile"), std::string::npos) << e.path();

    // the next start maps the saved images and rewrites none of them
    std::map<std::string, fs::file_time_type> times;
    for (const auto &e : fs::directory_iterator(images()))
        times[e.path().filename().string()] = e.last_write_time();
    restart();
    EXPECT_EQ(counts(), "2 18 20 n");
    for (const auto &e : fs::directory_iterator(images()))
        EXPECT_EQ(times[e.path().filename().string()], e.last_write_time()) << e.path();

    // without a descriptor the start computes the images and saves them itself
    stop();
    fs::remove(images() / "_DESC_Z");
    fs::remove(images() / "ival_often__v.sales.qty");
    start();
    EXPECT_EQ(counts(), "2 18 20 n");
    EXPECT_TRUE(has_image("ival_often__v.sales.qty"));
    EXPECT_NE(desc().find("\n6,v,20,18,2\n"), std::string::npos) << desc();
}

TEST_F(Images, BackupWritesItsOwnImageTreeAndAFailedSaveKeepsTheDescriptor)
{
    start();
    make_star();
    ok("refresh dirty views");
    ok("save");
    const std::string live = desc();
    fs::path backup = fs::path(qv.run_dir()) / ".." / "BACKUP";
    fs::create_directories(backup);
    EXPECT_EQ(s->ask("backup '" + backup.string() + "'"), qv_one_column("BACKUP OK"));
    EXPECT_EQ(slurp(backup / "MAX_PERF" / "_DESC_Z"), live) << "the backup lists the same images";
    EXPECT_TRUE(fs::exists(backup / "MAX_PERF" / "ival_often__v.sales.qty"));
    EXPECT_EQ(desc(), live);

    // a refresh rebuilds the images; a file that cannot be written fails the save
    ok("insert into sales values ('s2','3')");
    ok("refresh dirty views");
    fs::create_directory(images() / "ival_often__v.sales.qty.tmp");
    EXPECT_TRUE(qv_is_error(s->ask("save"), 61));
    EXPECT_EQ(desc(), live) << "the previous descriptor stays";
    fs::remove(images() / "ival_often__v.sales.qty.tmp");
    ok("save");
    EXPECT_NE(desc().find("\n6,v,21,21,0\n"), std::string::npos) << desc();
}

TEST_F(Images, StartWarnsAboutUnknownViewsAndRefusesUnsafeFileNames)
{
    start();
    make_star();
    ok("refresh dirty views");
    ok("save");
    stop();
    std::string text = desc();
    // an unknown view's lines are skipped; a file name leaving the directory is refused
    std::string escaped = text;
    size_t at = escaped.find("ival_no_pareto__v.shops.region");
    ASSERT_NE(at, std::string::npos);
    escaped.replace(at, std::string("ival_no_pareto__v.shops.region").size(), "../INT/_DESC");
    escaped += "6,ghost,20,20,0\n4,ghost,0,0,-1,10,ival_no_pareto__ghost.t.c,8,10,10,8888\n";
    {
        std::ofstream(images() / "_DESC_Z", std::ios::binary | std::ios::trunc) << escaped;
    }
    start();
    EXPECT_NE(qv.log().find("WARNING view found in MAX_PERF but not in INT: ghost"), std::string::npos);
    EXPECT_NE(qv.log().find("image file name refused in _DESC_Z"), std::string::npos) << qv.log();
    EXPECT_EQ(counts(), "0 20 20 y") << "the view waits for its next refresh";
}

TEST_F(Images, MissingOrShortImageFileStopsTheStart)
{
    start();
    make_star();
    ok("refresh dirty views");
    ok("save");
    stop();
    const std::string file = "ival_often__v.sales.qty";
    const std::string saved = slurp(images() / file);
    // how the file is damaged, then the log line of the refusal
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "is shorter than its size in _DESC_Z"},
        {"missing", "open error for file ival_often__v.sales.qty, quelvanix will stop"},
    };
    for (const auto &c : cases) {
        if (c.first == "short")
            std::ofstream(images() / file, std::ios::binary | std::ios::trunc)
                << saved.substr(0, saved.size() - 4);
        else
            fs::remove(images() / file);
        qv.start_background();
        EXPECT_NE(qv.wait_started(), QvServer::STARTED) << c.first;
        qv.wait_exit();
        EXPECT_NE(qv.log().find(c.second), std::string::npos) << c.first << "\n" << qv.log();
        EXPECT_NE(qv.log().find("ERROR 63-136"), std::string::npos) << c.first;
        qv.remove_file("qv_start.ok");
        qv.remove_file("qv_start.ko");
    }
}

TEST_F(Images, OnlineRefreshShowsItsChildAndTheNextRefreshRetiresIt)
{
    start();
    make_star();
    ok("refresh dirty views");
    ok("insert into sales values ('s2','1')('s1','1')");
    ok("refresh_online dirty views");
    // r_online_count, mp_r_online_count: child 00001 is made valid and visible
    EXPECT_EQ(online_counters(), "1 1");
    EXPECT_EQ(counts("v_#refresh_online#_00001"), "0 12 12 n") << "the child holds the two new lines";
    ok("refresh dirty views");
    EXPECT_EQ(online_counters(), "0 0") << "the full rebuild retires the child";
    EXPECT_EQ(counts(), "0 22 22 n");
}

// The fixture's sales lines 1 to 10 hold the shops s1 s2 s1 s1 s2 s1 s2 s1 s2 s1
// (shops lines 10 and 11) and the quantities 1 1 2 1 1 1 3 1 1 1. A filter
// keeping s1 leaves out lines 2, 5, 7 and 9; with PARETO_LIMIT 0.5 those lines
// are also rare on shop (s1 alone passes half), and line 3 is rare on qty.
TEST_F(Images, FilterLeavesLinesOutOfTheImagesAndTheWhereIndex)
{
    qv.set_param("LOG_VERBOSE", "y");
    saved_star();
    struct Case {
        const char *limit, *col_type, *fn;
        const char *counts;                    // mp_rare_count, mp_often_count, mp_count, is_mp_dirty
        std::vector<unsigned int> often, rare; // shops lines of the often and rare lines, in order
        std::vector<unsigned int> pk_len;      // often lines per shop key: s1, s2
    };
    const std::vector<unsigned int> whole = {10, 11, 10, 10, 11, 10, 11, 10, 11, 10};
    const Case cases[] = {
        {"1", "-1", "-1", "0 20 20 n", whole, {}, {6, 4}},
        {"1", "shop", "x == 's1'", "0 16 16 n", {10, 10, 10, 10, 10, 10}, {}, {6, 0}},
        {"0.5", "shop", "x == 's1'", "1 15 16 n", {10, 10, 10, 10, 10}, {10}, {5, 0}},
        {"0.5", "-1", "-1", "2 18 20 n", {10, 11, 10, 11, 10, 10, 11, 10}, {10, 11}, {5, 3}},
        // a formula on the text itself; a missing col_type is logged and ignored
        {"1", "shop", "x ~= 's1' and x ~= 'nowhere'", "0 14 14 n", {11, 11, 11, 11}, {}, {0, 4}},
        {"1", "ghost", "x == 's1'", "0 20 20 n", whole, {}, {6, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + c.col_type + " " + c.fn);
        qv.set_param("PARETO_LIMIT", c.limit);
        filter_without_descriptor(c.col_type, c.fn);
        start();
        EXPECT_EQ(counts(), c.counts);
        size_t often_count = 10 + c.often.size();
        EXPECT_EQ(words("iline_often__v.shops", 10, often_count), c.often);
        EXPECT_EQ(words("iline_rare__v.shops", 0, c.rare.size()), c.rare);
        EXPECT_EQ(words("index_pk_to_irels_len__v.shops", 11, 13), c.pk_len); // s1 is ival 11
        if (std::string(c.col_type) == "ghost") {
            EXPECT_NE(qv.log().find("_MAX_PERF_FILTER_COL_TYPE error, col_type does not exist: ghost"),
                      std::string::npos);
        }
        if (std::string(c.col_type) == "shop") {
            EXPECT_NE(qv.log().find("max perf filter #ok: "), std::string::npos) << qv.log();
        }
        stop();
    }
}

TEST_F(Images, FilterSettingsThatCannotBeUsedStopTheProcess)
{
    saved_star();
    struct Case {
        const char *fn, *often_limit, *line, *error;
    };
    const Case cases[] = {
        {"x == 's1", "60000", "_MAX_PERF_FILTER_FN error", "ERROR 57-183"}, // the tokenizer refuses it
        {"x ==", "60000", "MAX_PERF_FILTER_FN eval error", "ERROR 57-183"}, // Lua cannot load it
        // shop gets no split under a limit of one often value: the filter cannot mark its lines
        {"x == 's1'", "1",
         "max perf filter can't be used on column with high cardinality (col_type: shop), see parameters "
         "MAX_PERF_FILTER & MAX_PERF_FILTER_FN, quelvanix will stop",
         "ERROR 43-131"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        qv.set_param("MAX_PERF_USE_IVAL_OFTEN_LIMIT", c.often_limit);
        filter_without_descriptor("shop", c.fn);
        qv.start_background();
        EXPECT_NE(qv.wait_started(), QvServer::STARTED);
        qv.wait_exit();
        EXPECT_NE(qv.log().find(c.line), std::string::npos) << qv.log();
        EXPECT_NE(qv.log().find(c.error), std::string::npos) << qv.log();
        qv.remove_file("qv_start.ok");
        qv.remove_file("qv_start.ko");
    }
}

// The check made by the start stays in the shared pool; a shop added since must
// still be judged by the formula at the next refresh, not left out unjudged.
TEST_F(Images, FilterJudgesValuesAddedSinceItsCheckWasMade)
{
    qv.set_param("LOG_VERBOSE", "y");
    saved_star();
    filter_without_descriptor("shop", "x ~= 's2'");
    start();
    EXPECT_EQ(counts(), "0 16 16 n");
    ok("insert into shops values ('s3','east')");
    ok("insert into sales values ('s3','1')('s2','1')");
    ok("refresh dirty views");
    EXPECT_NE(qv.log().find("same col_type_check found at pos"), std::string::npos) << qv.log();
    EXPECT_EQ(counts(), "0 17 17 n") << "the s3 line is kept, the new s2 line left out";
}

} // namespace
