// Cost per field of the field reader over a CSV text in memory, against a plain
// memchr split of the same text measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/catalog.h"
#include "runtime/runtime.h"
#include "bench_timer.h"

// Times two passes over the same 800,000-field text: a byte loop that ends each field in place,
// and the field reader drained until its position reaches the length. Both leave their total in
// the volatile sink, so the compiler cannot drop the work.
static volatile size_t sink;

int main()
{
    LOG_FILE = fopen("/dev/null", "w");
    FILE_BLOCK_SIZE = 10000000u;
    ESCAPE_SEPARATOR_INSIDE_DOUBLE_QUOTE = QV_NO;
    std::string csv;
    long fields = 0;
    for (int line = 0; line < 200000; line++) {
        csv += "2020-01-" + std::to_string(line % 28 + 1) + ",store_" + std::to_string(line % 977) + ",item" +
               std::to_string(line) + ",12.5\n";
        fields += 4;
    }

    std::string copy = csv;
    double base = ns_total([&] {
        size_t count = 0;
        char *p = copy.data(), *end = p + copy.size();
        while (p < end) {
            char *stop = p;
            while (stop < end && *stop != ',' && *stop != '\n') stop++;
            *stop = '\0';
            // The text ends with a newline, so stop lands on a separator even for the last field.
            count += (size_t)(stop - p);
            p = stop + 1;
        }
        sink = count;
    });

    // The baseline pass overwrote the separators with zero bytes, so the reader needs a fresh
    // copy.
    copy = csv;
    double reader = ns_total([&] {
        MY_FILE mf{};
        f_file_load_from_string(&mf, copy.data(), 0, ',');
        size_t count = 0;
        while (mf.byte_pos < mf.len) count += strlen(f_file_get_val(&mf));
        sink = count;
    });
    printf("field reader: %.1f ns/field, split baseline: %.1f ns/field, ratio %.1f\n", reader / fields,
           base / fields, reader / base);
    fclose(LOG_FILE);
    return 0;
}
