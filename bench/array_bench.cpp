/* Packed array against a plain std::vector<uint32_t>: append then read back
 * 100 million codes in line order, line by line through f_array_get and block
 * by block through the array's block table and bit tables (as a scan reads).
 * Prints ns per operation for both and the ratio, measured in the same run. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/runtime.h"
#include "storage/storage.h"

static const unsigned int COUNT = 100000000;

static double now_ns()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* codes as a table column holds them: ten reserved zero lines, then ivals from 10 */
static inline unsigned int code(unsigned int i)
{
    return i < 10 ? 0 : (i * 2654435761u) % 50000u + 10;
}

/* every code of a packed array in line order, one block of words at a time */
static uint64_t sum_by_block(ARRAY *parr)
{
    const ARRAY_PACKING *pk = parr->priv->packing;
    unsigned int block_size = f_array_block_size(parr), count = parr->small_val_pos;
    uint64_t sum = 0;
    unsigned int line = 0;
    for (unsigned int b = 0; line < count; b++) {
        const unsigned int *block = pk->big_val_list[b];
        unsigned int words = block_size;
        if (pk->big_val_len == 1) {
            if (words > count - line) words = count - line;
            const unsigned int mask = pk->pos_to_bit_mask[0], shift = pk->pos_to_bit_pos[0];
            for (unsigned int w = 0; w < words; w++) sum += (block[w] & mask) >> shift;
            line += words;
            continue;
        }
        for (unsigned int w = 0; w < words && line < count; w++)
            for (unsigned int k = 0; k < pk->big_val_len && line < count; k++, line++)
                sum += (block[w] & pk->pos_to_bit_mask[k]) >> pk->pos_to_bit_pos[k];
    }
    return sum;
}

static void report(const char *what, double array_ns, double vector_ns)
{
    printf("%-28s packed array %6.2f ns/op   vector %6.2f ns/op   ratio %5.2f\n", what, array_ns / COUNT,
           vector_ns / COUNT, array_ns / vector_ns);
}

int main()
{
    LOG_FILE = fopen("/dev/null", "w");
    ARRAY_BLOCK_SIZE_SMALL = 100;
    ARRAY_BLOCK_SIZE_BIG = 10000;
    BIG_DATA = QV_YES;
    f_mem_init_object_ids();
    f_array_init_list();

    double t0 = now_ns();
    std::vector<uint32_t> vec;
    for (unsigned int i = 0; i < COUNT; i++) vec.push_back(code(i));
    double vector_append = now_ns() - t0;

    t0 = now_ns();
    ARRAY *parr = f_array_init_big(NULL, "bench.codes", "COMPRESSION;");
    for (unsigned int i = 0; i < COUNT; i++) f_array_put(parr, code(i));
    double array_append = now_ns() - t0;

    /* each read is timed three times and the best run kept, so that neither
     * side pays for first-touch page faults */
    uint64_t vector_sum = 0, array_sum = 0, block_sum = 0;
    double vector_read = 1e30, array_read = 1e30, block_read = 1e30;
    for (int run = 0; run < 3; run++) {
        t0 = now_ns();
        vector_sum = 0;
        for (unsigned int i = 0; i < COUNT; i++) vector_sum += vec[i];
        vector_read = std::min(vector_read, now_ns() - t0);

        t0 = now_ns();
        array_sum = 0;
        for (unsigned int i = 0; i < COUNT; i++) array_sum += f_array_get(parr, i);
        array_read = std::min(array_read, now_ns() - t0);

        t0 = now_ns();
        block_sum = sum_by_block(parr);
        block_read = std::min(block_read, now_ns() - t0);
    }

    report("append", array_append, vector_append);
    report("sequential read, by line", array_read, vector_read);
    report("sequential read, by block", block_read, vector_read);
    bool same = array_sum == vector_sum && block_sum == vector_sum;
    printf("checksums %s (%llu)\n", same ? "equal" : "DIFFER", (unsigned long long)vector_sum);
    return same ? 0 : 1;
}
