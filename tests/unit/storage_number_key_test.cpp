// Number keys: a number work object prints its value exactly as the format
// "%.<FLOAT_PRECISION>f" does, for edge values and for many random ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "storage_cell_env.h"

namespace
{

// Compares the text a number cell holds after f_cell_array_get_o_from_str with the text that
// strtod and snprintf give for the same input. key() produces the first, printed() the second, and
// both tests hand one string to each of them under several precisions. The precision is
// process-wide and set through f_set_param, so it has to be in place before either helper runs.
class NumberKey : public ::testing::Test
{
  protected:
    void SetUp() override { qv_test_storage(1000); }
    void TearDown() override
    {
        // The tests leave the precision at their last value, 40 or 9, so it is put back to 3
        // before the storage goes.
        f_set_param("FLOAT_PRECISION", "3", 'y', nullptr);
        qv_test_storage_release();
    }
};

// the text a number key had when it was printed with the parameter's format
std::string printed(const std::string &in)
{
    char *end = NULL;
    double v = strtod(in.c_str(), &end);
    // Input without a leading number, NaN and magnitudes above 1e190 come back unchanged. The
    // limit itself is still formatted, and "12abc" counts as 12 because strtod stops at the first
    // letter.
    if (end == in.c_str() || std::isnan(v) || std::fabs(v) > 1e190) return in;
    // 1e190 has 191 digits; with sign, point and terminator that is 194 characters plus the
    // decimals, so 400 leaves room.
    std::vector<char> buf(400 + FLOAT_PRECISION);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buf.data(), buf.size(), FLOAT_PRECISION_STRING, v);
#pragma GCC diagnostic pop
    return buf.data();
}

std::string key(CELL &cell, const std::string &in)
{
    f_cell_array_get_o_from_str(&cell, in.data(), (unsigned int)in.size());
    // Checks that the terminator sits exactly at the reported length, which the comparison of the
    // returned string alone would not show.
    EXPECT_EQ(strlen(cell.str), cell.len_not_comp) << in;
    return std::string(cell.str, cell.len_not_comp);
}

TEST_F(NumberKey, EdgeValuesPrintAsTheFormatDoes)
{
    // Some entries change on parsing: 9007199254740993 is 2^53+1 and becomes ...992, 1e-400
    // underflows to 0, 0x1p4 is 16. With three decimals -0.0004999 has to keep its sign as
    // "-0.000".
    const std::vector<std::string> edges = {"0",
                                            "-0",
                                            "0.0005",
                                            "0.0015",
                                            "2.5e-3",
                                            "-0.0004999",
                                            "1.0005",
                                            "999.9995",
                                            "123456789.123456789",
                                            "1e190",
                                            "-1e190",
                                            "1.0000000001e190",
                                            "1e191",
                                            "9007199254740993",
                                            "1.7976931348623157e308",
                                            "1e-400",
                                            "4.9e-324",
                                            "2.2250738585072014e-308",
                                            "0x1p4",
                                            "0X1.8P1",
                                            " 7",
                                            "\t-7.25",
                                            "+3",
                                            "12abc",
                                            "1e",
                                            "1e+",
                                            ".5",
                                            "5.",
                                            "-.5e1",
                                            "inf",
                                            "-Infinity",
                                            "nan",
                                            "NAN(123)",
                                            "abc",
                                            "-",
                                            ".",
                                            "",
                                            "00012.5000",
                                            "3.14159265358979323846264338327950288419716939937510",
                                            std::string(300, '9'),
                                            "0." + std::string(300, '0') + "1"};
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    cell.is_number = QV_YES;
    // One cell serves all precisions and inputs, so remains of a longer key would show up in a
    // shorter one.
    for (const char *precision : {"0", "3", "6", "17", "40"}) {
        f_set_param("FLOAT_PRECISION", precision, 'y', nullptr);
        for (const std::string &in : edges) EXPECT_EQ(key(cell, in), printed(in)) << precision << " " << in;
    }
    f_cell_drop_o(&cell);
}

TEST_F(NumberKey, RandomValuesPrintAsTheFormatDoes)
{
    CELL cell;
    f_cell_init_o(&cell, QV_YES, QV_YES);
    cell.is_number = QV_YES;
    // A fixed seed repeats the same inputs on each run. It must not be 0, because the shifts and
    // xors below would then return 0 forever.
    uint64_t x = 12345;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    char text[64];
    for (const char *precision : {"0", "2", "3", "9"}) {
        f_set_param("FLOAT_PRECISION", precision, 'y', nullptr);
        for (int i = 0; i < 100000; i++) {
            switch (i % 4) {
                case 0: { // any double, written in full
                    uint64_t bits = next();
                    double v;
                    // Any bit pattern may appear here, including infinities, NaN and values above
                    // 1e190, which printed() passes through.
                    memcpy(&v, &bits, sizeof v);
                    snprintf(text, sizeof text, "%.17g", v);
                    break;
                }
                case 1: // amounts with a few decimals, ties included
                    // The width pads with zeros: 5 at width 3 gives ".005". A text such as 12.125
                    // lies exactly between two results at precision 2.
                    snprintf(text, sizeof text, "%lld.%0*llu", (long long)(next() % 2000000) - 1000000,
                             (int)(next() % 6 + 1), (unsigned long long)(next() % 1000000));
                    break;
                case 2: // decimal exponents over the whole range kept
                    snprintf(text, sizeof text, "%.*e", (int)(next() % 20),
                             (double)(int64_t)next() * 1e-300 * std::pow(10.0, next() % 490));
                    break;
                default: // integers of up to 19 digits
                    // The random shift spreads the sizes from 64 bits down to one; without it
                    // nearly all values would be huge.
                    snprintf(text, sizeof text, "%llu", (unsigned long long)(next() >> (next() % 64)));
            }
            ASSERT_EQ(key(cell, text), printed(text)) << precision << " " << text;
        }
    }
    f_cell_drop_o(&cell);
}

} // namespace
