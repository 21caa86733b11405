/* The shared tables of a plan: their record, the layout its first kernel
 * thread gives, and the chunks every thread claims, builds and waits for. */
#include <sched.h>

#include <new>

#include "kernels/block_decoder.h"
#include "kernels/shared_tables.h"

KT_SHARED *f_kt_shared_new(void)
{
    KT_SHARED *s = new (f_calloc_ok(1, sizeof(KT_SHARED))) KT_SHARED();
    pthread_mutex_init(&s->lock, NULL);
    return s;
}

void f_kt_shared_free(KT_SHARED *s)
{
    if (!s) return;
    QV_ASSERT(s->done.load() == s->nchunk);
    for (unsigned int t = 0; t < s->t.npass; t++) {
        free(s->t.pass[t].line_ok);
        free(s->t.pass[t].bits.words);
    }
    for (unsigned int c = 0; c < s->t.ncode; c++) free(s->t.code[c].code);
    pthread_mutex_destroy(&s->lock);
    s->~KT_SHARED();
    free(s);
}

static unsigned int f_kt_chunks(unsigned int len)
{
    return (len + KT_CHUNK_LINES - 1) / KT_CHUNK_LINES;
}

/* the tables of t with their memory, and the chunk count */
static void f_kt_shared_lay(KT_SHARED *s, const kt_tables *t)
{
    s->t = *t;
    s->nchunk = 0;
    for (unsigned int i = 0; i < s->t.npass; i++) {
        kt_pass_table *ps = &s->t.pass[i];
        QV_ASSERT(ps->len > 0);
        ps->line_ok = (unsigned char *)f_malloc_ok(ps->len);
        ps->bits = {NULL, NULL, ps->len, false, 0, 0};
        if (KT_VECTOR) ps->bits.words = (uint32_t *)f_calloc_ok(f_kt_bits_nwords(ps->len), sizeof(uint32_t));
        ps->passing = 0;
        ps->first = ps->len;
        ps->last = 0;
        s->nchunk += f_kt_chunks(ps->len);
    }
    for (unsigned int c = 0; c < s->t.ncode; c++) {
        s->t.code[c].code = (unsigned int *)f_malloc_ok((size_t)s->t.code[c].len * sizeof(unsigned int));
        s->nchunk += f_kt_chunks(s->t.code[c].len);
    }
    s->laid = true;
}

/* a later thread's layout is the first one's: the same plan and lines */
static void f_kt_shared_check(const KT_SHARED *s, const kt_tables *t)
{
    QV_ASSERT(s->t.npass == t->npass && s->t.ntest == t->ntest && s->t.ncode == t->ncode);
    for (unsigned int i = 0; i < t->npass; i++)
        QV_ASSERT(s->t.pass[i].s1 == t->pass[i].s1 && s->t.pass[i].len == t->pass[i].len);
    for (unsigned int c = 0; c < t->ncode; c++)
        QV_ASSERT(s->t.code[c].k == t->code[c].k && s->t.code[c].len == t->code[c].len);
}

/* the codes of list l for lines first to first + n - 1, decoded in order */
static void f_kt_codes_in_order(const kt_list *l, unsigned int *out, unsigned int first, unsigned int n)
{
    f_kt_list_all<KT_SRC_SEQUENTIAL>(l, out, kt_irel<KT_SRC_SEQUENTIAL>{NULL, first}, n);
}

/* ands test te into ok for lines first to end - 1, a decoded block at a time */
static void f_kt_test_lines(unsigned char *__restrict ok, const kt_pass_test *te, unsigned int first,
                            unsigned int end)
{
    unsigned int codes[512];
    for (unsigned int l = first; l < end; l += 512) {
        unsigned int n = end - l < 512 ? end - l : 512;
        f_kt_codes_in_order(&te->codes, codes, l, n);
        for (unsigned int i = 0; i < n; i++) ok[l + i] &= (unsigned char)(te->map[codes[i]] != (char)no);
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the verdict bytes of a word load low line first");

/* the bit word of n <= 32 verdicts of 0 or 1: eight bytes at a time, whose
 * product with the constant gathers their low bits in its top byte */
static uint32_t f_kt_bit_word(const unsigned char *ok, unsigned int n)
{
    uint32_t word = 0;
    unsigned int b = 0;
    for (; b + 8 <= n; b += 8) {
        uint64_t x;
        memcpy(&x, ok + b, 8);
        word |= (uint32_t)((x * 0x0102040810204080ull) >> 56) << b;
    }
    for (; b < n; b++) word |= (uint32_t)ok[b] << b;
    return word;
}

/* the lines of a chunk of a pass table that pass: their count, the first and
 * the last (first > last when none) */
struct kt_chunk_pass {
    uint64_t passing;
    unsigned int first, last;
};

/* lines first to end - 1 of pass table i: every test, then the bit words,
 * which the chunk fills alone */
static kt_chunk_pass f_kt_pass_chunk(KT_SHARED *s, unsigned int i, unsigned int first, unsigned int end)
{
    kt_pass_table *ps = &s->t.pass[i];
    unsigned char *ok = ps->line_ok;
    memset(ok + first, 1, end - first);
    for (unsigned int t = 0; t < s->t.ntest; t++) {
        const kt_pass_test *te = &s->t.test[t];
        if (te->pass == i && te->n > first) f_kt_test_lines(ok, te, first, te->n < end ? te->n : end);
    }
    kt_chunk_pass c{0, end, first};
    if (!ps->bits.words) {
        for (unsigned int l = first; l < end; l++)
            if (ok[l]) {
                c.first = c.passing++ ? c.first : l;
                c.last = l;
            }
        return c;
    }
    QV_ASSERT(first % 32 == 0);
    for (unsigned int l = first; l < end; l += 32) {
        uint32_t word = f_kt_bit_word(ok + l, end - l < 32 ? end - l : 32);
        ps->bits.words[l / 32] = word;
        if (!word) continue;
        c.first = c.passing ? c.first : l + (unsigned int)__builtin_ctz(word);
        c.last = l + 31 - (unsigned int)__builtin_clz(word);
        c.passing += (uint64_t)__builtin_popcount(word);
    }
    return c;
}

/* chunk c of the lines of a table len lines long, counting from the chunks
 * of the tables before it: its lines first to end - 1 when it is the table's */
static bool f_kt_chunk_of(unsigned int *c, unsigned int len, unsigned int *first, unsigned int *end)
{
    unsigned int n = f_kt_chunks(len);
    if (*c >= n) {
        *c -= n;
        return false;
    }
    *first = *c * KT_CHUNK_LINES;
    *end = len - *first < KT_CHUNK_LINES ? len : *first + KT_CHUNK_LINES;
    return true;
}

/* chunk c, the chunks of the pass tables first; the lines that pass go to
 * the pass table's count */
static void f_kt_build_chunk(KT_SHARED *s, unsigned int c, kt_pass_table **counted, kt_chunk_pass *passing)
{
    unsigned int first, end;
    *counted = NULL;
    for (unsigned int i = 0; i < s->t.npass; i++)
        if (f_kt_chunk_of(&c, s->t.pass[i].len, &first, &end)) {
            *counted = &s->t.pass[i];
            *passing = f_kt_pass_chunk(s, i, first, end);
            return;
        }
    for (unsigned int k = 0; k < s->t.ncode; k++)
        if (f_kt_chunk_of(&c, s->t.code[k].len, &first, &end)) {
            const kt_code_table *ct = &s->t.code[k];
            f_kt_codes_in_order(&ct->codes, ct->code + first, first, end - first);
            return;
        }
    QV_ASSERT(0);
}

const kt_tables *f_kt_shared_build(KT_SHARED *s, const kt_tables *t)
{
    pthread_mutex_lock(&s->lock);
    if (!s->laid)
        f_kt_shared_lay(s, t);
    else
        f_kt_shared_check(s, t);
    while (s->next < s->nchunk) {
        unsigned int c = s->next++;
        pthread_mutex_unlock(&s->lock);
        kt_pass_table *counted;
        kt_chunk_pass passing{};
        f_kt_build_chunk(s, c, &counted, &passing);
        pthread_mutex_lock(&s->lock);
        if (counted && passing.passing) {
            counted->passing += passing.passing;
            counted->first = f_kt_min(counted->first, passing.first);
            counted->last = passing.last > counted->last ? passing.last : counted->last;
        }
        s->done.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&s->lock);
    /* a chunk takes microseconds: the others' are waited for awake, not woken
     * from a sleep that a loaded machine may make long */
    while (s->done.load(std::memory_order_acquire) < s->nchunk) sched_yield();
    return &s->t;
}
