/* Bit-packed value arrays: the width chosen from the value count, the shift and
 * mask tables every reader copies, single stores, and the sequential writer
 * that fills a whole image a word at a time. */
#include <array>
#include <utility>

#include "engine/engine.h"
#include "engine/engine_int.h"

COMP *f_comp_init(char *name, unsigned int line_count_in_array, unsigned int val_count_current,
                  unsigned int use_compression, unsigned int id)
{
    unsigned int width = 1;
    uint64_t capacity = 2;
    if (use_compression == QV_YES)
        while (val_count_current > capacity) {
            capacity *= 2;
            width++;
        }
    COMP *c = (COMP *)f_max_perf_malloc_perm(sizeof(COMP));
    memset(c, 0, sizeof *c);
    if (use_compression != QV_YES || width > 16) {
        c->bit_used_per_val = 32;
        c->val_count_per_u_int = 1;
        c->u_int_init_len = line_count_in_array;
        c->max_ival = (int)(val_count_current - 1u); /* unsigned: no overflow at 2^31 values */
        c->is_compressed = QV_NO;
    } else {
        c->bit_used_per_val = width;
        c->val_count_per_u_int = 32 / width;
        c->u_int_init_len = line_count_in_array / c->val_count_per_u_int + 1;
        c->max_ival = (int)(capacity - 1);
        c->is_compressed = QV_YES;
    }
    unsigned int slots = c->val_count_per_u_int;
    c->bin_and_patterns = (unsigned int *)f_max_perf_malloc_perm(4u * slots);
    c->bin_shift_counts = (unsigned int *)f_max_perf_malloc_perm(4u * slots);
    uint32_t mask = c->bit_used_per_val == 32 ? 0xFFFFFFFFu : (1u << c->bit_used_per_val) - 1;
    for (unsigned int j = 0; j < slots; j++) {
        c->bin_shift_counts[j] = j * c->bit_used_per_val;
        c->bin_and_patterns[j] = mask << c->bin_shift_counts[j];
    }
    c->line_count_in_array = line_count_in_array;
    c->name = name;
    c->id = id;
    return c;
}

COMP *f_comp_init_from_param(MAX_PERF *p, const char *name)
{
    return f_comp_init(name ? strdup(name) : NULL, p->line_count, p->val_count_current, p->use_compression,
                       p->id);
}

int64_t f_get_size(MAX_PERF *p)
{
    COMP *c = f_comp_init(NULL, p->line_count, p->val_count_current, p->use_compression, 0);
    int64_t size = 4 * (int64_t)c->u_int_init_len;
    f_comp_drop(c);
    return size;
}

QV_NORETURN static void _f_comp_bug(const COMP *comp, unsigned int iline, unsigned int ival)
{
    char text[1000];
    const char *name = comp->name ? comp->name : "";
    if (iline >= comp->line_count_in_array)
        snprintf(text, sizeof text, "BUG #1 %s iline : %u > line_count_in_array : %u", name, iline,
                 comp->line_count_in_array);
    else
        snprintf(text, sizeof text, "BUG #2 %s ival : %u > max_ival : %u", name, ival,
                 (unsigned int)comp->max_ival);
    f_log_s("%s", text, QV_LOG_GLOBAL, 10);
    f_error(QV_LOG_MAX_PERFORMANCE, QV_ERR_INTERNAL);
}

static inline void _f_comp_check(const COMP *comp, unsigned int iline, unsigned int ival)
{
    if (iline >= comp->line_count_in_array ||
        (comp->is_compressed == QV_YES && ival > (unsigned int)comp->max_ival))
        _f_comp_bug(comp, iline, ival);
}

void f_comp_put_ival(COMP *comp, unsigned int iline, unsigned int ival)
{
    _f_comp_check(comp, iline, ival);
    if (comp->is_compressed != QV_YES) {
        comp->u_ints[iline] = ival;
        return;
    }
    unsigned int per = comp->val_count_per_u_int;
    comp->u_ints[iline / per] |= ival << comp->bin_shift_counts[iline % per];
}

static void _f_comp_free_tables(COMP *comp, void (*release)(size_t, void *))
{
    release(4u * comp->val_count_per_u_int, comp->bin_and_patterns);
    release(4u * comp->val_count_per_u_int, comp->bin_shift_counts);
    free(comp->name);
    release(sizeof(COMP), comp);
}

void f_comp_drop(COMP *comp)
{
    _f_comp_free_tables(comp, f_max_perf_mem_free_perm);
}

void f_comp_free_raw(COMP *comp)
{
    _f_comp_free_tables(comp, f_mp_perm_release);
}

/* QV_YES when every line of an image of one value per word, from the
 * reserved lines on, holds its own number: a list of relation lines that
 * readers may take as the relation line itself */
unsigned int f_comp_lines_identity(const COMP *c)
{
    const unsigned int lines = c->u_int_init_len;
    if (c->is_compressed == QV_YES || c->u_ints == NULL || lines <= IVAL_FIRST) return QV_NO;
    const unsigned int *w = c->u_ints;
    unsigned int bad = 0;
    for (unsigned int l = IVAL_FIRST; l < lines; l++) bad |= w[l] ^ l;
    return bad == 0 ? QV_YES : QV_NO;
}

/* the relation lines of a view's first table: readers take the relation
 * line itself when the list is the identity (the view's lines are the
 * table's, in order) */
void f_mp_mark_identity(MAX_PERF *p)
{
    COMP *c = p->comp;
    if (c == NULL) return;
    c->is_identity = p->data_type == MP_DT_LINES && p->col_pos == -1 && p->tab_pos_in_view == 0 &&
                             p->pareto_type != MP_PT_RARE
                         ? f_comp_lines_identity(c)
                         : QV_NO;
}

/* ---- sequential writer: the words start zeroed; a word is stored once full */

void f_comp_writer_init(COMP_WRITER *w, COMP *comp)
{
    *w = COMP_WRITER{comp, 0, 0, 0, 0};
}

void f_comp_writer_put(COMP_WRITER *w, unsigned int ival)
{
    COMP *c = w->comp;
    _f_comp_check(c, w->line, ival);
    w->line++;
    if (c->is_compressed != QV_YES) {
        c->u_ints[w->word++] = ival;
        return;
    }
    w->acc |= ival << c->bin_shift_counts[w->slot];
    if (++w->slot == c->val_count_per_u_int) {
        c->u_ints[w->word++] = w->acc;
        w->acc = 0;
        w->slot = 0;
    }
}

/* a value above max_ival: the first one of the run is the one reported */
QV_NORETURN static void _f_comp_run_bug(const COMP *c, unsigned int line, const unsigned int *vals,
                                        unsigned int n)
{
    unsigned int i = 0;
    while (i + 1 < n && vals[i] <= (unsigned int)c->max_ival) i++;
    _f_comp_bug(c, line + i, vals[i]);
}

/* One packing loop per width, the width and the values per word known at
 * compile time so that the whole-word loop unrolls. Returns the OR of every
 * value put: with max_ival = 2^BITS - 1 it exceeds max_ival exactly when one
 * of the values does, which spares a separate pass for the largest value. */
template <unsigned int BITS>
static unsigned int _f_pack_run(COMP_WRITER *w, const unsigned int *vals, unsigned int n)
{
    constexpr unsigned int PER = 32 / BITS;
    unsigned int acc = w->acc, slot = w->slot, word = w->word, i = 0, seen = 0;
    unsigned int *out = w->comp->u_ints;
    while (i < n && slot != 0) { /* finish the open word */
        seen |= vals[i];
        acc |= vals[i++] << (slot * BITS);
        if (++slot == PER) {
            out[word++] = acc;
            acc = slot = 0;
        }
    }
    for (; i + PER <= n; i += PER) { /* whole words, each written once */
        unsigned int x = 0;
        for (unsigned int j = 0; j < PER; j++) {
            seen |= vals[i + j];
            x |= vals[i + j] << (j * BITS);
        }
        out[word++] = x;
    }
    for (; i < n; i++) {
        seen |= vals[i];
        acc |= vals[i] << (slot++ * BITS);
    }
    w->acc = acc;
    w->slot = slot;
    w->word = word;
    return seen;
}

typedef unsigned int (*comp_pack_fn)(COMP_WRITER *, const unsigned int *, unsigned int);

template <unsigned int... W> static constexpr auto _f_pack_table(std::integer_sequence<unsigned int, W...>)
{
    return std::array<comp_pack_fn, sizeof...(W)>{_f_pack_run<W + 1>...};
}

/* entry width - 1, for the packed widths 1 to 16 */
static constexpr auto PACK_BY_WIDTH = _f_pack_table(std::make_integer_sequence<unsigned int, 16>{});

/* a run of values: the line bound is checked before any word is written */
void f_comp_writer_put_run(COMP_WRITER *w, const unsigned int *vals, unsigned int n)
{
    if (n == 0) return;
    COMP *c = w->comp;
    if ((uint64_t)w->line + n > c->line_count_in_array) _f_comp_check(c, c->line_count_in_array, 0);
    unsigned int first = w->line;
    w->line += n;
    if (c->is_compressed != QV_YES) {
        memcpy(c->u_ints + w->word, vals, (size_t)n * 4);
        w->word += n;
        return;
    }
    QV_ASSERT(c->bit_used_per_val >= 1 && c->bit_used_per_val <= PACK_BY_WIDTH.size());
    unsigned int seen = PACK_BY_WIDTH[c->bit_used_per_val - 1](w, vals, n);
    if (seen > (unsigned int)c->max_ival) _f_comp_run_bug(c, first, vals, n);
}

void f_comp_writer_end(COMP_WRITER *w)
{
    if (w->slot != 0) w->comp->u_ints[w->word] = w->acc;
}
