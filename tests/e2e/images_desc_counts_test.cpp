// Saved image descriptors whose counts do not fit their images: a view's often
// or rare count beyond the lines of its images, or image line counts beyond
// the image's size, stop the start with the image load error, rather than
// letting the first select read past the mapped files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv_client_io.h"
#include "qv_harness.h"

namespace fs = std::filesystem;

namespace
{

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are on disk.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty fields between commas are kept, but one after a final comma is dropped, so join() gives
// back the same line only when its last field is not empty.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    return f;
}

std::string join(const std::vector<std::string> &f)
{
    std::string out;
    for (size_t i = 0; i < f.size(); i++) out += (i ? "," : "") + f[i];
    return out;
}

// every line of the descriptor passed through edit (fields by ',')
std::string edit_lines(const std::string &desc, const std::function<void(std::vector<std::string> &)> &edit)
{
    std::string out;
    // Lines that edit leaves alone come out unchanged, each ended by a newline.
    for (const std::string &line : qv_lines(desc)) {
        std::vector<std::string> f = split(line);
        edit(f);
        out += join(f) + "\n";
    }
    return out;
}

TEST(ImagesDescCounts, CountsBeyondTheImagesStopTheStart)
{
    QvServer qv;
    fs::path images = fs::path(qv.run_dir()) / ".." / "STORAGE" / "MAX_PERF";
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.log();
    {
        // The session lives in this inner block so that it is closed before the server is stopped.
        QvSession s(qv.port());
        ASSERT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
        for (const char *sql :
             {"create col_type shop as text", "create merge table shops (shop shop, region text)",
              "create big table sales (shop shop, qty number)",
              "create view v as select * from sales, shops where sales.shop = shops.shop",
              "insert into shops values ('s1','north')('s2','south')",
              "insert into sales values ('s1','1')('s2','1')('s1','2')('s2','3')", "refresh dirty views",
              "save"})
            ASSERT_EQ(s.ask(sql), qv_one_column("success")) << sql;
    }
    qv.stop();
    qv.remove_file("qv_start.ok");
    // Each case edits this saved text, so no case inherits the damage of the one before.
    const std::string saved = slurp(images / "_DESC_Z");
    const std::string huge = "2000000020";
    // Only a five-field line of kind 6 is rewritten, keeping its view name: for the rare case
    // "6,v,14,14,0" becomes "6,v,14,4,10". That sum still equals the total of 14, so the fault
    // shows only against the rare images.
    auto view_line = [](std::vector<std::string> &f, const char *irel, const char *often, const char *rare) {
        if (f.size() == 5 && f[0] == "6") f = {"6", f[1], irel, often, rare};
    };
    // an often line image: kind 4, pareto type 11
    auto often_image = [](const std::vector<std::string> &f) {
        // With eleven fields the counts follow the size in f[7], so f[8] exists whenever this
        // returns true.
        return f.size() == 11 && f[0] == "4" && f[5] == "11";
    };
    const struct {
        const char *name;
        std::function<void(std::vector<std::string> &)> edit;
    } cases[] = {
        {"often count beyond the images", [&](auto &f) { view_line(f, huge.c_str(), huge.c_str(), "0"); }},
        {"rare count beyond the rare images", [&](auto &f) { view_line(f, "14", "4", "10"); }},
        {"image line counts beyond their size",
         [&](auto &f) {
             // The image's own line count is raised along with the view's, so the two agree and
             // only the unchanged size in f[7] contradicts them.
             view_line(f, huge.c_str(), huge.c_str(), "0");
             if (often_image(f)) f[8] = huge;
         }},
    };
    for (const auto &c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the server starts.
        std::ofstream(images / "_DESC_Z", std::ios::binary | std::ios::trunc) << edit_lines(saved, c.edit);
        qv.start_background();
        if (qv.wait_started() == QvServer::STARTED) {
            // If the start wrongly succeeds, a select is sent so that the failure message can tell
            // whether the server survived it. The failure is not fatal, so the server is stopped
            // here for the next case.
            QvSession s(qv.port());
            s.ask(QV_SAMPLE_RW_LOGIN);
            s.ask("select shop, sum(qty) from v group by shop");
            ADD_FAILURE() << c.name << ": the start went on, running after a select: " << qv.running();
            qv.stop();
        } else {
            // The log is read only once the process has ended.
            qv.wait_exit();
            EXPECT_NE(qv.log().find("holds fewer lines than its view's count in _DESC_Z"), std::string::npos)
                << c.name;
            EXPECT_NE(qv.log().find("ERROR 63-136"), std::string::npos) << c.name;
        }
        qv.remove_file("qv_start.ok");
        qv.remove_file("qv_start.ko");
    }
    // the descriptor as saved starts and answers
    std::ofstream(images / "_DESC_Z", std::ios::binary | std::ios::trunc) << saved;
    // This start shows that the refusals came from the edits, not from the images themselves.
    qv.start_background();
    ASSERT_EQ(qv.wait_started(), QvServer::STARTED) << qv.log();
    QvSession s(qv.port());
    s.ask(QV_SAMPLE_RW_LOGIN);
    const std::string reply = s.ask("select shop, sum(qty) from v group by shop");
    // s1 sums 1 and 2 to 3, s2 sums 1 and 3 to 4.
    EXPECT_NE(reply.find("s1\t3"), std::string::npos) << reply;
    EXPECT_NE(reply.find("s2\t4"), std::string::npos) << reply;
    qv.stop();
}

} // namespace
