// The parallel encoder of insert against the column threads: the same batch,
// read from a value list, the whole-file reader or the batch reader, gives the
// same ivals, dictionaries and column arrays on one thread per column and on
// several encoding threads with chunks of a few lines, for text and number
// columns with nulls, repeated values, values already in the dictionary and
// two columns of one col_type; a bad value fails the same way with the same
// dictionaries left behind. The whole-file reader parses on several threads
// into the same texts, line for line, as on one.
#include "catalog_insert_env.h"

#include <functional>

namespace
{

const char *const COLUMNS[] = {"origin", "amount", "note", "dest", "qty"};

// line i of the fixture, one text per column; the same values come back in
// other chunks, numbers in several written forms, nulls and empty values
std::vector<std::string> line_values(unsigned int i)
{
    static const char *const amounts[] = {"5", "5.0", "05", "-2.5", "1e2", "100", "nan", "0.1", "7"};
    std::string origin = i % 11 == 0 ? "null" : i % 13 == 0 ? "" : "c" + std::to_string(i * 7 % 23);
    std::string amount = i % 9 == 4 ? "null" : amounts[i * 5 % 9];
    std::string note = i % 6 == 0
                           ? "a note long enough to pass the cache of short texts " + std::to_string(i % 4)
                           : "n" + std::to_string(i % 5);
    std::string dest = "c" + std::to_string(i * 3 % 31);
    return {origin, amount, note, dest, std::to_string(i % 150)};
}

const unsigned int LINES = 420;

// the fixture line of line i: itself, or in runs of 1, 2, 3, 5, 16, 17, 40
// and 70 lines that repeat one fixture line, as the lines of one order repeat
// its key, date and customer; runs cross groups of lines and chunks
typedef unsigned int (*LineOf)(unsigned int i);
unsigned int same_line(unsigned int i)
{
    return i;
}
unsigned int run_line(unsigned int i)
{
    static const unsigned int lengths[] = {1, 2, 3, 5, 16, 17, 40, 70};
    const unsigned int count = sizeof lengths / sizeof lengths[0];
    unsigned int run = 0;
    for (unsigned int end = lengths[0]; i >= end; end += lengths[run % count]) run++;
    return run;
}

class Encode : public InsertTest
{
  protected:
    // the col_types and table of one run, with values already in the dictionaries
    // shared: dest shares origin's col_type, else it has its own
    void build(const std::string &p, bool shared = true)
    {
        ok("create col_type " + p + "city as text");
        ok("create col_type " + p + "amount as number");
        const std::string dest = p + (shared ? "city" : "dest");
        if (!shared) ok("create col_type " + dest + " as text");
        ok("create table " + p + "t ( origin " + p + "city , amount " + p + "amount , note text , dest " +
           dest + " , qty number )");
        inserted("insert into " + p +
                 "t values ( 'c4' , '7' , 'n2' , 'c30' , 1 ) ( 'c19' , '0.10' , null , 'c4' , 2 )");
    }
    // known_dest: the first lines whose dest is a value its dictionary holds;
    // origin and dest then meet values first seen in the lines behind them
    // of: the fixture line of each line, a line of the same fixture line as
    // bad_line being bad too
    std::string csv_text(unsigned int from, unsigned int to, unsigned int bad_line,
                         unsigned int known_dest = 0, LineOf of = same_line)
    {
        std::string text = "origin,amount,note,dest,qty\n";
        for (unsigned int i = from; i < to; i++) {
            std::vector<std::string> v = line_values(of(i));
            if (bad_line < LINES && of(i) == of(bad_line)) v[1] = "abc";
            if (i < known_dest) v[3] = "c4";
            if (known_dest > 0 && i >= known_dest) {
                v[0] = "o" + std::to_string(i % 17);
                v[3] = "d" + std::to_string(i % 19);
            }
            for (size_t c = 0; c < v.size(); c++) text += (c ? "," : "") + v[c];
            text += "\n";
        }
        return text;
    }
    std::string value_list(const std::string &p, LineOf of = same_line)
    {
        std::string sql = "insert into " + p + "t values";
        for (unsigned int i = 0; i < LINES; i++) {
            std::vector<std::string> v = line_values(of(i));
            sql += " (";
            for (size_t c = 0; c < v.size(); c++) sql += std::string(c ? " ," : "") + " '" + v[c] + "'";
            sql += " )";
        }
        return sql;
    }
    // every source of SOURCES on every thread count of RUNS against one thread
    // per column, each line the fixture line `of` gives
    void expect_sources_match(const std::string &prefix, LineOf of);
    // the ivals of every column, then every value of the two col_types and of
    // the note column's own col_type, numbers bit for bit
    std::string snapshot(const std::string &p)
    {
        TABLE *t = table((p + "t").c_str());
        std::string out = "lines " + std::to_string(t->line_count) + "\n";
        for (unsigned int c = 0; c < t->col_count; c++) {
            ARRAY *a = t->piline_to_ival_list[c];
            out += COLUMNS[c] + std::string(":");
            for (unsigned int line = 0; line < a->small_val_pos; line++)
                out += " " + std::to_string(f_array_get(a, line));
            out += "\n";
        }
        for (unsigned int c = 0; c < t->col_count; c++) {
            COL_TYPE *ct = t->pcol_type_list[c];
            out += "dictionary of " + std::string(COLUMNS[c]) + ":";
            for (unsigned int ival = IVAL_FIRST; ival < ct->pind_val_to_ival->lval_count; ival++) {
                char exact[64];
                if (ct->is_number == QV_YES)
                    snprintf(exact, sizeof exact, "%a",
                             (double)f_array_get_float(ct->pival_to_float_val, ival));
                out += " " + (ct->is_number == QV_YES ? std::string(exact) : value(ct, ival));
            }
            out += "\n";
        }
        return out;
    }
};

struct Source {
    const char *name;
    char reader;           // 'v' value list, 'w' whole-file reader, 'b' batch reader
    unsigned int bad_line; // a line whose amount is not a number, or LINES
    unsigned int expected; // error code
};

const Source SOURCES[] = {
    {"value list", 'v', LINES, 0},
    {"whole file", 'w', LINES, 0},
    {"batches", 'b', LINES, 0},
    {"whole file, bad number late", 'w', 377, QV_ERR_NOT_A_NUMBER},
    {"batches, bad number in the second batch", 'b', 160, QV_ERR_NOT_A_NUMBER},
};

struct Threads {
    unsigned int cpu;   // 1: one thread per column
    unsigned int chunk; // lines per chunk, 0: the encoder's choice
};

const Threads RUNS[] = {{1, 0}, {2, 1}, {3, 4}, {8, 7}, {5, 64}, {8, 0}};

void Encode::expect_sources_match(const std::string &prefix, LineOf of)
{
    unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    unsigned int run_no = 0;
    for (const Source &src : SOURCES) {
        std::string reference;
        for (const Threads &th : RUNS) {
            std::string p = prefix + std::to_string(run_no++) + "_";
            CPU_COUNT = th.cpu;
            INSERT_ENCODE_CHUNK_LINES = th.chunk;
            SHOW_LINE = 150; // batches of the batch reader
            build(p);
            unsigned int err = 0;
            if (src.reader == 'v') {
                err = insert(value_list(p, of));
            } else {
                csv(p + "t", "f.csv", csv_text(0, LINES, src.bad_line, 0, of));
                std::string sql = "insert into " + p + "t select * from file ( 'f.csv' )";
                err = insert(src.reader == 'w' ? sql : sql + " where rownum < 100000");
            }
            std::string what = std::string(src.name) + ", " + std::to_string(th.cpu) +
                               " threads, chunks of " + std::to_string(th.chunk);
            EXPECT_EQ(err, src.expected) << what;
            if (err == 0) expect_columns_match(table((p + "t").c_str()));
            TABLE *t = table((p + "t").c_str());
            for (unsigned int c = 0; c < t->col_count; c++)
                EXPECT_EQ(t->pcol_type_list[c]->pind_val_to_ival->maps, nullptr)
                    << what << ": the filing of the statement gives its node maps back";
            std::string snap = snapshot(p);
            if (th.cpu == 1) reference = snap;
            EXPECT_EQ(snap, reference) << what;
        }
    }
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
}

TEST_F(Encode, SeveralThreadsGiveTheIvalsDictionariesAndArraysOfOneThreadPerColumn)
{
    expect_sources_match("r", same_line);
}

// A line that repeats the line before takes its ival: runs of every length, of
// values new to the dictionary, known to it, null, empty, and a run of a bad
// number give the load of one thread per column.
TEST_F(Encode, LinesRepeatingTheLineBeforeGiveTheLoadOfOneThreadPerColumn)
{
    expect_sources_match("l", run_line);
}

// The insert reads a file in pieces: whatever their size, the ivals, dictionaries
// and arrays are those of the whole-file reader's single load (which quoting
// forces), also when dest, which shares its col_type with origin, meets values
// new to it (in one load they are numbered after all of origin's) from its
// first line, only late, or never.
TEST_F(Encode, PiecesOfAnySizeGiveTheLoadOfOnePiece)
{
    const unsigned int known_dest[] = {0, LINES / 2, LINES};
    const unsigned int piece_bytes[] = {0, 1u << 30, 1, 50, 700}; // 0: one load, quoting on
    unsigned int run_no = 0;
    for (unsigned int known : known_dest) {
        std::string reference;
        for (unsigned int cpu : {1u, 4u})
            for (unsigned int bytes : piece_bytes) {
                std::string p = "p" + std::to_string(run_no++) + "_";
                CPU_COUNT = cpu;
                CSV_PIECE_BYTES = bytes;
                ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = bytes == 0 ? QV_YES : QV_NO;
                build(p);
                csv(p + "t", "f.csv", csv_text(0, LINES, LINES, known));
                inserted("insert into " + p + "t select * from file ( 'f.csv' )");
                expect_columns_match(table((p + "t").c_str()));
                std::string snap = snapshot(p);
                if (reference.empty()) reference = snap;
                EXPECT_EQ(snap, reference) << "dest known on " << known << " lines, " << cpu << " threads, "
                                           << bytes << " bytes per piece";
            }
    }
}

// A piece is looked up while the one before still adds its values (forced
// here: a piece adds nothing before the next is looked up): the ivals,
// dictionaries and arrays are those of the pieces loaded one after the other,
// with values first met in a later piece, pieces of one line, and a bad number
// late, whose failed load leaves the dictionaries as the pieces one at a time
// leave them; with a shared col_type too, whose later column (dest) meets no
// new value, or meets one late: the rest of the file then goes as one piece,
// which is not taken for the piece that was looked up ahead.
TEST_F(Encode, PiecesLookedUpAheadGiveTheLoadOfOnePieceAtATime)
{
    const struct {
        const char *name;
        unsigned int bad_line, known_dest, code;
    } sources[] = {
        {"values first met late", LINES, LINES / 2, 0},
        {"a bad number late", 377, LINES / 2, QV_ERR_NOT_A_NUMBER},
        {"dest never new", LINES, LINES, 0},
    };
    const struct {
        unsigned int cpu, chunk, ahead_first;
    } runs[] = {{1, 0, QV_NO}, {4, 3, QV_YES}, {4, 0, QV_NO}}; // the first one is the reference
    const unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    unsigned int run_no = 0;
    for (bool shared : {false, true})
        for (const auto &src : sources)
            for (unsigned int bytes : {1u, 700u}) {
                std::string reference;
                for (const auto &run : runs) {
                    std::string p = "a" + std::to_string(run_no++) + "_";
                    std::string what = std::string(src.name) + (shared ? ", shared" : ", own") +
                                       " col_type, " + std::to_string(bytes) + " bytes, " +
                                       std::to_string(run.cpu) + " threads, chunks of " +
                                       std::to_string(run.chunk) +
                                       (run.ahead_first == QV_YES ? ", ahead first" : "");
                    CPU_COUNT = run.cpu;
                    CSV_PIECE_BYTES = bytes;
                    INSERT_ENCODE_CHUNK_LINES = run.chunk;
                    INSERT_ENCODE_AHEAD_FIRST = run.ahead_first;
                    build(p, shared);
                    csv(p + "t", "f.csv", csv_text(0, LINES, src.bad_line, src.known_dest));
                    EXPECT_EQ(insert("insert into " + p + "t select * from file ( 'f.csv' )"), src.code)
                        << what;
                    if (src.code == 0) expect_columns_match(table((p + "t").c_str()));
                    std::string snap = snapshot(p);
                    if (run.cpu == 1) reference = snap;
                    EXPECT_EQ(snap, reference) << what;
                }
            }
    INSERT_ENCODE_AHEAD_FIRST = QV_NO;
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
}

// the fixture's values as they come back, so that the reference itself is right
TEST_F(Encode, ValuesReadBackAsInserted)
{
    CPU_COUNT = 4;
    unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    INSERT_ENCODE_CHUNK_LINES = 5;
    build("v_");
    csv("v_t", "f.csv", csv_text(0, LINES, LINES));
    inserted("insert into v_t select * from file ( 'f.csv' )");
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
    Rows got = rows(table("v_t"));
    ASSERT_EQ(got.size(), LINES + 2);
    auto number = [](const std::string &text) {
        if (text == "null") return text;
        char buf[64];
        snprintf(buf, sizeof buf, "%g", text == "nan" ? 0.0 : (double)(float)strtod(text.c_str(), nullptr));
        return std::string(buf);
    };
    for (unsigned int i = 0; i < LINES; i++) {
        std::vector<std::string> v = line_values(i);
        std::vector<std::string> want = {v[0].empty() ? "null" : v[0], number(v[1]), v[2], v[3], v[4]};
        EXPECT_EQ(got[i + 2], want) << "line " << i;
    }
    // the values known before the insert kept their ivals, and a number read in
    // another written form found its first ival
    COL_TYPE *amount = col_type("v_amount");
    EXPECT_EQ(f_array_get(table("v_t")->piline_to_ival_list[1], IVAL_FIRST), IVAL_FIRST);
    EXPECT_EQ(f_array_get(table("v_t")->piline_to_ival_list[1], IVAL_FIRST + 2 + 5),
              IVAL_FIRST + 1); // line 5: "0.1"
    EXPECT_EQ(f_array_get_float(amount->pival_to_float_val, IVAL_FIRST), 7.0f);
}

// Texts of digits are answered by their integer: in a text col_type "07" and
// "7" stay two values, in a number col_type they are one; other forms of an
// integer, integers past the table's range or of more digits, and integers
// scattered over more blocks than a small dictionary pays for all give the
// load of one thread per column, read back as they were written.
TEST_F(Encode, IntegerTextsGiveTheLoadOfOneThreadPerColumn)
{
    static const char *const forms[] = {"7",        "07",       "007",       "0",   "00",      "+7",
                                        "-7",       "7.0",      "70",        "700", "",        "null",
                                        "67108863", "67108864", "123456789", "1e3", "99999999"};
    const unsigned int nforms = sizeof forms / sizeof forms[0], lines = 3000;
    auto text = [&](unsigned int i, unsigned int col) -> std::string {
        const unsigned int k = i * (col + 1) + col;
        if (k % 3 == 0) return forms[(k / 3) % nforms];
        if (k % 3 == 1) return std::to_string((k / 3) % 300 * 200003); // a block each
        return std::to_string(i % (500 + 200 * col));
    };
    std::string file = "code,num,again\n";
    for (unsigned int i = 0; i < lines; i++) file += text(i, 0) + "," + text(i, 1) + "," + text(i, 2) + "\n";
    const struct {
        unsigned int cpu, chunk, piece_bytes;
    } runs[] = {{1, 0, 0}, {4, 16, 0}, {8, 0, 0}, {3, 1, 0}, {4, 64, 5000}, {8, 0, 700}};
    const unsigned int saved_chunk = INSERT_ENCODE_CHUNK_LINES;
    std::string reference;
    unsigned int run_no = 0;
    for (const auto &run : runs) {
        const std::string p = "i" + std::to_string(run_no++) + "_";
        CPU_COUNT = run.cpu;
        INSERT_ENCODE_CHUNK_LINES = run.chunk;
        CSV_PIECE_BYTES = run.piece_bytes;
        ok("create col_type " + p + "code as text");
        ok("create col_type " + p + "num as number");
        ok("create table " + p + "t ( code " + p + "code , num " + p + "num , again " + p + "code )");
        inserted("insert into " + p + "t values ( '7' , '7' , '300' ) ( '00' , '123456789' , '0' )");
        csv(p + "t", "f.csv", file);
        inserted("insert into " + p + "t select * from file ( 'f.csv' )");
        expect_columns_match(table((p + "t").c_str()));
        const std::string snap = snapshot(p);
        if (run.cpu == 1) reference = snap;
        EXPECT_EQ(snap, reference) << run.cpu << " threads, chunks of " << run.chunk << ", pieces of "
                                   << run.piece_bytes << " bytes";
    }
    INSERT_ENCODE_CHUNK_LINES = saved_chunk;
    Rows got = rows(table(("i" + std::to_string(run_no - 1) + "_t").c_str()));
    ASSERT_EQ(got.size(), lines + 2);
    for (unsigned int i = 0; i < lines; i++)
        for (unsigned int col : {0u, 2u}) {
            const std::string want = text(i, col);
            EXPECT_EQ(got[i + 2][col], want.empty() ? "null" : want) << "line " << i << ", column " << col;
        }
}

// A new number's value as strtod reads its text, whichever way its key was
// printed: integers of up to 15 digits (whose double is exact) and the longer
// ones, leading zeros, a point, a fraction and a sign
TEST_F(Encode, NumbersOfNewValuesAreTheTextsAsStrtodReadsThem)
{
    static const char *const texts[] = {"0",    "0000",  "7",     "0070", "123456789012345", "999999999999999",
                                        "1234567890123456",   "18446744073709551617", "42.", "42.000",
                                        "42.5", "-42", "16777217", "4294967297"};
    std::string file = "num\n";
    for (const char *text : texts) file += std::string(text) + "\n";
    CPU_COUNT = 4;
    ok("create col_type s_num as number");
    ok("create table s_t ( num s_num )");
    csv("s_t", "f.csv", file);
    inserted("insert into s_t select * from file ( 'f.csv' )");
    const unsigned int count = sizeof texts / sizeof texts[0];
    TABLE *t = table("s_t");
    ASSERT_GE(t->line_count, count);
    COL_TYPE *ct = col_type("s_num");
    for (unsigned int i = 0; i < count; i++) { /* the table's last lines are the file's */
        const unsigned int ival = f_array_get(t->piline_to_ival_list[0], t->line_count - count + i);
        EXPECT_EQ(f_array_get_float(ct->pival_to_float_val, ival), (float)strtod(texts[i], nullptr)) << texts[i];
    }
}

// what the whole-file reader gives: its code, line count and every text
std::string parsed(TABLE *t, const std::string &path)
{
    unsigned int err = 0;
    TABLE_CSV *tc = f_table_csv_init_path(t, path.c_str(), &err);
    std::string out = "code " + std::to_string(err);
    if (!tc) return out;
    out += " lines " + std::to_string(tc->line_count) + "\n";
    for (unsigned int c = 0; c < t->col_count; c++) {
        out += std::to_string(tc->table_col_pos_to_file_col_pos[c]) + ":";
        for (int64_t line = 0; line < tc->line_count; line++)
            out += " [" + std::string(tc->table_col_pos_to_iline_to_str[c][line]) + "]";
        out += "\n";
    }
    fn_table_csv_free(tc);
    return out;
}

TEST_F(Encode, WholeFileParseOnSeveralThreadsGivesTheTextsOfOne)
{
    ok("create table w ( a text , b number , c text )");
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "v" + std::to_string(i) + "," + std::to_string(i % 7) + (i % 9 == 0 ? "\r\n\r\n" : "\n");
    const struct {
        const char *name;
        std::string text;
        char skip_ko;
    } files[] = {
        {"many lines, CR LF and blank lines", "A,b\n" + many, 'n'},
        {"no final line end", "b,a\n1,x\n2,y\n3,z", 'n'},
        {"blank lines before the header", "\n\r\na,b,c\n,,\nx,1,y\n", 'n'},
        {"header only", "a,b\n", 'n'},
        {"empty file", "", 'n'},
        {"a short line late", "a,b\n" + many + "q\n" + many, 'n'},
        {"a long line early", "a,b\nx,1,2\n" + many, 'n'},
        {"bad lines skipped", "a,b\n" + many + "q\nr,1,2\n" + many, 'y'},
        {"one column of one-byte fields", "a\nx\ny\r\n\nz\n1", 'n'},
        {"fields over several 64-byte blocks",
         "a,b\n" + std::string(150, 'x') + ",1\r\n" + many + std::string(64, 'y') + "," +
             std::string(63, '7') + "\n" + many,
         'n'},
        {"a long line of fields over blocks",
         "a,b\n" + many + std::string(70, 'z') + ",1," + std::string(90, 'w') + "\n" + many, 'y'},
    };
    const unsigned int part_bytes[] = {1, 7, 64, 1000};
    unsigned int saved = CSV_PARSE_PART_BYTES;
    for (const auto &f : files) {
        write(root_, "p.csv", f.text);
        SKIP_LINE_KO = f.skip_ko;
        CPU_COUNT = 1;
        std::string one = parsed(table("w"), root_ + "/p.csv");
        for (unsigned int cpu : {2u, 3u, 8u})
            for (unsigned int bytes : part_bytes) {
                CSV_PARSE_PART_BYTES = bytes;
                CPU_COUNT = cpu;
                write(root_, "p.csv", f.text); // the parse writes into its own buffer only, but start afresh
                EXPECT_EQ(parsed(table("w"), root_ + "/p.csv"), one)
                    << f.name << ", " << cpu << " threads, parts of " << bytes << " bytes at least";
            }
    }
    CSV_PARSE_PART_BYTES = saved;
}

} // namespace

// The new values expected of a whole source from its first two chunks: about
// the count of a growing range of keys and of draws from a bounded set of
// values, never more than its lines, and only what was met when there is
// nothing to go by.
TEST(EncodeSizing, NewValuesExpectedFollowTheFirstTwoChunks)
{
    const struct {
        const char *name;
        uint64_t chunk, new0, new1, lines, low, high;
    } cases[] = {
        {"a key every 4 lines", 10000, 2500, 2500, 6000000, 1490000, 1510000},
        {"a key every 4 lines, chunks cutting a run", 4097, 1025, 1024, 6000000, 1490000, 1510000},
        {"a key every 4 lines, the first chunk one line longer", 4097, 1024, 1025, 6000000, 1490000, 1510000},
        {"a fall by two new values: a fall, less than the steady rate", 4097, 1025, 1023, 6000000, 2048,
         1490000},
        {"a key per line", 10000, 10000, 10000, 6000000, 6000000, 6000000},
        {"more new values in the second", 10000, 9000, 9100, 1000000, 900000, 1000000},
        {"a few values, all met in the first chunk", 10000, 50, 0, 6000000, 50, 50},
        {"a fall by half a chunk", 1000, 800, 400, 10000000, 1600, 1600},
        {"nothing new in the first chunk", 10000, 0, 3, 6000000, 3, 3},
        {"a source of two chunks", 10000, 700, 600, 20000, 1300, 1300},
    };
    for (const auto &c : cases) {
        uint64_t got = f_insert_new_values_expected(c.chunk, c.new0, c.new1, c.lines);
        EXPECT_GE(got, c.low) << c.name;
        EXPECT_LE(got, c.high) << c.name;
    }
    // uniform draws from 300,000 values: the first two chunks' new values
    // foretell the distinct count of 6,000,000 lines
    const unsigned int domain = 300000, chunk = 10000;
    std::vector<char> met(domain, 0);
    uint64_t seed = 11, news[2] = {0, 0};
    for (unsigned int i = 0; i < 2 * chunk; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        unsigned int v = (unsigned int)((seed >> 33) % domain);
        news[i / chunk] += met[v] == 0;
        met[v] = 1;
    }
    uint64_t got = f_insert_new_values_expected(chunk, news[0], news[1], 6000000);
    EXPECT_GT(got, domain * 8 / 10);
    EXPECT_LT(got, domain * 12 / 10);
}

// The room an accelerator is sized for, chunk after chunk of a source, against
// the values it meets: a steady rate whose first two chunks look like a fall
// gets its room early (while the table is small) instead of growing to it;
// draws from a bounded set and a key per line never get much more room than
// they fill.
TEST(EncodeSizing, RoomFollowsTheRateOfTheLinesSeen)
{
    const uint64_t chunk = 10000, lines = 6000000;
    uint64_t seed = 7;
    auto next = [&seed](uint64_t range) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % range;
    };
    std::vector<char> met;
    const struct {
        const char *name;
        std::function<uint64_t(uint64_t)> news; // of chunk j
    } cases[] = {
        // a key every 4 lines, the second chunk 15 short of the first
        {"a steady rate that starts like a fall",
         [&](uint64_t j) { return j == 0   ? 2525
                                  : j == 1 ? 2510
                                           : 2470 + next(61); }},
        {"a key per line", [](uint64_t) { return chunk; }},
        {"draws from 300,000 values",
         [&](uint64_t j) {
             if (j == 0) met.assign(300000, 0);
             uint64_t n = 0;
             for (uint64_t i = 0; i < chunk; i++) {
                 uint64_t v = next(met.size());
                 n += met[v] == 0;
                 met[v] = 1;
             }
             return n;
         }},
        {"a few values, all in the first chunk", [](uint64_t j) { return j == 0 ? 40 : 0; }},
    };
    for (const auto &c : cases) {
        AccelSizing s;
        s.lines = lines;
        uint64_t room = 0, raised = 0, grew_at = 0;
        std::vector<uint64_t> rooms; // after each chunk
        for (uint64_t j = 0; j * chunk < lines; j++) {
            const uint64_t got = s.after_chunk(chunk, c.news(j));
            EXPECT_LE(got, lines) << c.name;
            if (got > room) {
                room = got;
                raised++;
            }
            rooms.push_back(room);
            if (j >= 1 && s.news_done > room && grew_at == 0) grew_at = j;
        }
        EXPECT_EQ(grew_at, 0u) << c.name << ": the table grew by itself at that chunk";
        const uint64_t total = s.news_done;
        size_t third = 1; // the first chunk from the second by which a third of the values were met
        while (s.mark_news[third] * 3 < total) third++;
        EXPECT_GE(rooms[third], total * 9 / 10) << c.name << ": the room came late";
        EXPECT_LE(room, std::max<uint64_t>(total * 6 / 5, total + 1))
            << c.name << ": room far over the values met";
        EXPECT_LE(raised, 3u) << c.name;
    }
}
