// A CSV load encoded on one thread per column and one encoded on eight threads
// in chunks save the same repository, byte for byte: the same file loaded into
// two servers that differ only by CPU_COUNT, in one batch or in several (the
// tries of the parallel load are then still being filed when the next batch
// is encoded).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "qv_client_io.h"
#include "qv_files.h"
#include "qv_harness.h"

namespace fs = std::filesystem;

namespace
{

const std::string success = qv_one_column("success");

// 30000 lines: several chunks per column, keys known from a dimension table,
// repeated and new numbers in several written forms, nulls and empty values
std::string lines_csv()
{
    std::string text = "Shop,amount,note,qty\n";
    for (unsigned int i = 0; i < 30000; i++) {
        std::string shop = i % 17 == 0 ? "null" : "s" + std::to_string(i * 7 % 300);
        std::string amount = i % 5 == 0 ? std::to_string(i % 1000) + ".50" : std::to_string(i * 13 % 4000);
        std::string note = i % 11 == 0 ? "" : "note " + std::to_string(i % 97);
        text += shop + "," + amount + "," + note + "," + std::to_string(i) + "\n";
    }
    return text;
}

// The saved files. The descriptor's array slot count is the high-water mark of
// the slot list, which also counts the scratch slots of packed column arrays
// rebuilt at the same moment by concurrent columns: it depends on timing with
// one thread per column as well, so it is left out; every array keeps its slot.
std::map<std::string, std::string> saved_files(QvServer &qv)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(fs::path(qv.run_dir()) / ".." / "STORAGE" / "INT"))
        if (e.is_regular_file() && e.path().filename() != "save.lock")
            out[e.path().filename().string()] = qv_slurp(e.path().string());
    std::string &desc = out["_DESC"];
    size_t at = desc.find("\nGLOBAL_POS:");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) desc.replace(at + 12, desc.find(':', at + 12) - at - 12, "n");
    return out;
}

// Loads the file into a fresh server with that many threads and saves. The save
// compacts the cell store (a server in the foreground, no memory floor), which
// lays cells out in cell-array and line order: without it cell positions follow
// the order in which concurrent writers took them, which differs from one run
// to the next even with one thread per column.
std::map<std::string, std::string> load_and_save(const std::string &cpu_count, const std::string &csv,
                                                 const std::string &insert)
{
    QvServer qv;
    qv.set_param("CPU_COUNT", cpu_count);
    qv.set_param("SHOW_LINE", "10000"); /* lines per batch of the batch reader: three batches */
    qv.set_param("MEMORY_MAX_GB", "0");
    qv.start_foreground();
    EXPECT_EQ(qv.wait_started(), QvServer::STARTED) << qv.output() << qv.log();
    QvSession s(qv.port());
    EXPECT_NE(s.ask(QV_SAMPLE_RW_LOGIN).find("RW\x01"), std::string::npos);
    fs::create_directories(qv.path("../STORAGE/CSV/sales"));
    qv.write_file("../STORAGE/CSV/sales/lines.csv", csv);
    for (const char *sql :
         {"create col_type shop as text", "create table shops (shop shop, city text)",
          "create table sales (shop shop, amount number, note text, qty number)",
          "insert into shops values ('s1', 'paris') ('s250', null) ('s3', 'rome')", insert.c_str(), "save"})
        EXPECT_EQ(s.ask(sql), success) << sql << " with CPU_COUNT " << cpu_count;
    bool parallel =
        (qv.output() + qv.log()).find("encoding on " + cpu_count + " threads") != std::string::npos;
    EXPECT_EQ(parallel, cpu_count != "1") << qv.log();
    return saved_files(qv);
}

TEST(InsertParallelSave, ParallelLoadSavesTheFilesOfASingleThreadedLoad)
{
    std::string csv = lines_csv();
    const std::string whole = "insert into sales select * from file('lines.csv')";
    for (const std::string &insert : {whole, whole + " where rownum < 100000"}) {
        std::map<std::string, std::string> one = load_and_save("1", csv, insert),
                                           eight = load_and_save("8", csv, insert);
        ASSERT_GT(one.size(), 3u);
        EXPECT_EQ(one.size(), eight.size()) << insert;
        for (const auto &f : one)
            EXPECT_TRUE(eight.count(f.first) && eight[f.first] == f.second)
                << f.first << " differs: " << insert;
    }
}

} // namespace
