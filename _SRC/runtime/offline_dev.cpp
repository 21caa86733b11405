/* Developer modes of the command line: small benchmarks of memory access, file
 * reads, floating point and the allocator, a cell-array smoke test, and two
 * probes for memory-checking tools. None touches the repository. */
#include <sys/time.h>

#include <new>
#include <random>
#include <thread>

#include "runtime/offline_int.h"
#include "storage/storage.h"

// Runs self-contained experiments, most of which print what they measured to standard output. The
// timed modes build their data first, read the clock around the measured loop and print its total,
// so the work in the loop is used. The thread mode repeats without end, the file mode pauses for
// the operator before and after its reads, and the two probes work on one block held by the
// volatile PROBE_BLOCK.
#define SPEED_POSITIONS 15584762u
#define SPEED_TABLE_LEN 330000u
#define SPEED_ROUNDS 20
#define TEST_THREAD_COUNT 10
#define TEST_THREAD_BYTES 20000000u
#define TEST_ARRAY_READ_LEN 10000
#define TEST_ARRAY_READS 1000000
#define TOTO_COUNT 1000000000ul

static long _f_now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000L;
}

/* reads one word from standard input (the operator's go-ahead) */
static void _f_wait_for_word(void)
{
    // The width of 255 leaves one byte for the terminator. End of input also lets the caller go
    // on.
    char word[256];
    fflush(stdout);
    if (scanf("%255s", word) != 1) return;
}

void f_speed_mode(void)
{
    // A fixed seed repeats the same positions from run to run, so timings can be compared.
    std::mt19937 gen(42);
    std::uniform_int_distribution<unsigned int> below(0, SPEED_TABLE_LEN - 1);
    std::vector<unsigned int> positions(SPEED_POSITIONS);
    for (unsigned int &p : positions) p = below(gen);
    std::vector<unsigned int> table(SPEED_TABLE_LEN);
    // Since table[i] is i, the sum is 20 times the total of the positions, at most about 1.03e14.
    for (unsigned int i = 0; i < SPEED_TABLE_LEN; i++) table[i] = i;
    printf("%u positions below %u filled\n", SPEED_POSITIONS, SPEED_TABLE_LEN);
    long start = _f_now_ms();
    unsigned long sum = 0;
    for (int round = 0; round < SPEED_ROUNDS; round++) {
        for (unsigned int p : positions) sum += table[p];
        printf("round %d/%d\n", round + 1, SPEED_ROUNDS);
    }
    printf("sum %lu\n", sum);
    printf("  -> elapsed : %ld ms\n", _f_now_ms() - start);
    fflush(stdout);
}

static void _f_take_and_release(void)
{
    void *p = f_mem_malloc(SMALL_OBJECT_ID, TEST_THREAD_BYTES);
    // Writing the bytes makes the system back them with real memory: ten threads hold up to 200 MB
    // together.
    memset(p, 1, TEST_THREAD_BYTES);
    f_mem_free(SMALL_OBJECT_ID, p, TEST_THREAD_BYTES);
}

// The outer loop has no exit, so the mode runs until the process is stopped.
int f_test_thread_mode(const char *)
{
    for (int j = 0;; j++) {
        printf("##j %d\n", j);
        fflush(stdout);
        std::vector<std::thread> threads;
        for (int i = 0; i < TEST_THREAD_COUNT; i++) threads.emplace_back(_f_take_and_release);
        for (std::thread &t : threads) t.join();
    }
}

int f_test_array_mode(const char *)
{
    FILE *f = fopen("./toto.test", "rb");
    if (f == NULL) {
        printf("./toto.test can't be opened\n");
        return -1;
    }
    _f_wait_for_word();
    std::vector<char> block(TEST_ARRAY_READ_LEN);
    for (int i = 0; i < TEST_ARRAY_READS; i++) {
        // The cast comes before the product because the last offset, 9,999,990,000, does not fit
        // in an int. Seeking past the end of a regular file succeeds, and the read then gets 0
        // bytes.
        if (fseek(f, (long)i * TEST_ARRAY_READ_LEN, SEEK_SET) == 0) {
            size_t got = fread(block.data(), 1, block.size(), f);
            (void)got;
        }
        if (i % 1000 == 0) printf("i :%d\n", i);
    }
    fclose(f);
    _f_wait_for_word();
    return 0;
}

int f_test_cell_array_mode(const char *)
{
    CELL_ARRAY *pcarr = f_cell_array_init_big(NULL, "FOO", "CHAR_ONLY;", QV_YES);
    // Fills positions 10 to 29, so position 0, printed next, is one this loop does not write.
    for (unsigned int i = 10; i < 30; i++) f_cell_array_put_string(pcarr, i, "12345678901234567890");
    printf("0 %p %ld\n", (void *)f_array_get_pointer(pcarr->pcell_address_arr, 0, pcarr),
           (long)f_array_get(pcarr->pcell_len_arr, 0));
    f_cell_array_drop(pcarr);
    return 0;
}

int f_toto_mode(const char *)
{
    // Asks for 4,000,000,000 bytes; nothrow turns a failure into NULL, which the next test
    // handles.
    float *values = new (std::nothrow) float[TOTO_COUNT];
    if (values == NULL) {
        printf("not enough memory for %lu numbers\n", TOTO_COUNT);
        return -1;
    }
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Filling before the clock starts keeps number generation and first-touch page faults out of
    // both timings.
    for (unsigned long i = 0; i < TOTO_COUNT; i++) values[i] = unit(gen);
    long start = _f_now_ms();
    float f = 0;
    for (unsigned long i = 0; i < TOTO_COUNT; i++) f += values[i];
    printf("  -> elapsed f: %ld ms, f: %f\n", _f_now_ms() - start, f);
    start = _f_now_ms();
    f = 0;
    for (unsigned long i = 0; i < TOTO_COUNT; i++) f += values[i] * values[i];
    printf("  -> elapsed f*f: %ld ms, f: %f\n", _f_now_ms() - start, f);
    delete[] values;
    return 0;
}

/* probes: what a memory checker must report. Only the exact mode word runs them. */
static char *volatile PROBE_BLOCK;

int f_seg_fault_mode(const char *)
{
    PROBE_BLOCK = (char *)malloc(16);
    if (PROBE_BLOCK == NULL) return -1;
    PROBE_BLOCK[16] = 1; /* one byte past the block */
    free(PROBE_BLOCK);
    PROBE_BLOCK = NULL;
    return 0;
}

// Clearing the only pointer makes the block unreachable, which is what a leak checker looks for at
// exit.
int f_mem_leak_mode(const char *)
{
    PROBE_BLOCK = (char *)malloc(1000);
    if (PROBE_BLOCK != NULL) memset(PROBE_BLOCK, 0, 1000);
    PROBE_BLOCK = NULL; /* 1000 bytes left unreleased */
    return 0;
}
