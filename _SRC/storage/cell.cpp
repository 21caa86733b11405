/* CELL work objects: one text being read or prepared, with its packed symbols
 * (the form in which a dictionary indexes texts), and the plain list holder. */
#include <math.h>

#include <charconv>
#include <climits>

#include "storage/storage_int.h"

#define CELL_WORK_BUFFER 200

CELL *f_cell_init(CELL *pcell)
{
    memset(pcell, 0, sizeof(*pcell));
    pcell->init_o = QV_NO;
    pcell->set_str = QV_NO;
    pcell->set_val_comp = QV_NO;
    pcell->use_hash = QV_NO;
    pcell->is_number = QV_NO;
    return pcell;
}

CELL *f_cell_init_o(CELL *pcell_o, unsigned int with_str, unsigned int with_compression)
{
    f_cell_init(pcell_o);
    pcell_o->init_o = QV_YES;
    pcell_o->val_len = CELL_WORK_BUFFER;
    pcell_o->val = (unsigned int *)f_mem_malloc(SMALL_OBJECT_ID, CELL_WORK_BUFFER * sizeof(unsigned int));
    pcell_o->val[0] = 0;
    if (with_str == QV_YES) {
        pcell_o->set_str = QV_YES;
        pcell_o->str_len = CELL_WORK_BUFFER;
        pcell_o->str = (char *)f_mem_malloc(SMALL_OBJECT_ID, CELL_WORK_BUFFER);
        pcell_o->str[0] = '\0';
    }
    pcell_o->set_val_comp = with_compression == QV_YES ? QV_YES : QV_NO;
    return pcell_o;
}

void f_cell_drop_o(CELL *pcell_o)
{
    if (pcell_o->set_str != QV_YES) f_error(QV_LOG_GLOBAL, 17432);
    f_mem_free(SMALL_OBJECT_ID, pcell_o->val, pcell_o->val_len * sizeof(unsigned int));
    f_mem_free(SMALL_OBJECT_ID, pcell_o->str, pcell_o->str_len);
    pcell_o->val = NULL;
    pcell_o->str = NULL;
    pcell_o->val_len = pcell_o->str_len = pcell_o->len = pcell_o->len_not_comp = 0;
    pcell_o->set_str = QV_NO;
    pcell_o->init_o = QV_NO;
}

/* buffers are replaced, never copied: the caller fills them next */
static void _f_cell_reserve_val(CELL *pcell, unsigned int n)
{
    if (n < pcell->val_len) return;
    f_mem_free(SMALL_OBJECT_ID, pcell->val, pcell->val_len * sizeof(unsigned int));
    pcell->val_len = n + 1;
    pcell->val = (unsigned int *)f_mem_malloc(SMALL_OBJECT_ID, pcell->val_len * sizeof(unsigned int));
}

static void _f_cell_reserve_str(CELL *pcell, unsigned int n)
{
    if (n < pcell->str_len) return;
    f_mem_free(SMALL_OBJECT_ID, pcell->str, pcell->str_len);
    pcell->str_len = n + 1;
    pcell->str = (char *)f_mem_malloc(SMALL_OBJECT_ID, pcell->str_len);
    pcell->set_str = QV_YES;
}

/* The value of a number text: the decimal form is read by std::from_chars,
 * which rounds exactly as strtod does; anything else it cannot take whole (a
 * hexadecimal form, blanks, a sign '+', trailing text) goes through strtod. */
static double _f_cell_parse_number(const char *txt, size_t n, const char **end)
{
    double v = 0;
    std::from_chars_result r = std::from_chars(txt, txt + n, v);
    if (r.ec == std::errc() && r.ptr == txt + n) {
        *end = r.ptr;
        return v;
    }
    char *e = (char *)txt;
    v = strtod(txt, &e);
    *end = e;
    return v;
}

/* A number text is rewritten as "%.<FLOAT_PRECISION>f" would print it (the
 * format FLOAT_PRECISION_STRING holds); returns QV_NO when the text is no
 * usable number and must be kept as it is. */
static unsigned int _f_cell_normalise_number(CELL *pcell, const char *str, unsigned int n)
{
    char scratch[64];
    char *txt = n < sizeof(scratch) ? scratch : (char *)f_mem_malloc(SMALL_OBJECT_ID, n + 1);
    memcpy(txt, str, n);
    txt[n] = '\0';
    const char *end = txt;
    double v = _f_cell_parse_number(txt, n, &end);
    bool parsed = end != txt;
    if (txt != scratch) f_mem_free(SMALL_OBJECT_ID, txt, n + 1);
    if (!parsed || isnan(v) || fabs(v) > 1e190) return QV_NO;
    /* sign, at most 191 digits before the point (|v| <= 1e190), the point */
    const size_t room = 193 + (size_t)FLOAT_PRECISION + 1;
    QV_ASSERT(FLOAT_PRECISION <= (unsigned int)INT_MAX);
    _f_cell_reserve_str(pcell, (unsigned int)room);
    std::to_chars_result r =
        std::to_chars(pcell->str, pcell->str + room, v, std::chars_format::fixed, (int)FLOAT_PRECISION);
    QV_ASSERT(r.ec == std::errc());
    pcell->len_not_comp = (unsigned int)(r.ptr - pcell->str);
    return QV_YES;
}

void f_cell_array_get_o_from_str(CELL *pcell, const char *str, unsigned int len_not_comp)
{
    QV_ASSERT(pcell->init_o == QV_YES);
    unsigned int n = len_not_comp;
    pcell->len_not_comp = n;
    _f_cell_reserve_val(pcell, n);
    if (pcell->is_number != QV_YES || _f_cell_normalise_number(pcell, str, n) != QV_YES) {
        _f_cell_reserve_str(pcell, n);
        if (n > 0) memmove(pcell->str, str, n);
    }
    pcell->str[pcell->len_not_comp] = '\0';
    if (pcell->set_val_comp == QV_YES) {
        f_compress_str(pcell);
        return;
    }
    const unsigned char *s = (const unsigned char *)pcell->str;
    _f_cell_reserve_val(pcell, pcell->len_not_comp);
    for (unsigned int i = 0; i < pcell->len_not_comp; i++) pcell->val[i] = s[i];
    pcell->len = pcell->len_not_comp;
    if (pcell->len == 0) pcell->val[0] = 0;
}

/* two text bytes per symbol: 256 * first + second, a last odd byte alone */
void f_compress_str(CELL *pcell)
{
    const unsigned char *s = (const unsigned char *)pcell->str;
    unsigned int n = pcell->len_not_comp;
    unsigned int count = (n + 1) / 2;
    _f_cell_reserve_val(pcell, count);
    for (unsigned int k = 0; k + 1 < n; k += 2) pcell->val[k / 2] = 256u * s[k] + s[k + 1];
    if (n & 1) pcell->val[n / 2] = 256u * s[n - 1];
    pcell->len = count;
    if (count == 0) pcell->val[0] = 0;
}
