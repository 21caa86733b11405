/* CELL work objects: one text being read or prepared, with its packed symbols
 * (the form in which a dictionary indexes texts), and the plain list holder. */
#include <math.h>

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

/* A number text is rewritten with FLOAT_PRECISION_STRING; returns QV_NO when the
 * text is no usable number and must be kept as it is. */
static unsigned int _f_cell_normalise_number(CELL *pcell, const char *str, unsigned int n)
{
    char scratch[64];
    char *txt = n < sizeof(scratch) ? scratch : (char *)f_mem_malloc(SMALL_OBJECT_ID, n + 1);
    memcpy(txt, str, n);
    txt[n] = '\0';
    char *end = txt;
    double v = strtod(txt, &end);
    if (txt != scratch) f_mem_free(SMALL_OBJECT_ID, txt, n + 1);
    if (end == txt || isnan(v) || fabs(v) > 1e190) return QV_NO;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int printed = snprintf(NULL, 0, FLOAT_PRECISION_STRING, v);
    QV_ASSERT(printed >= 0);
    _f_cell_reserve_str(pcell, (unsigned int)printed);
    snprintf(pcell->str, pcell->str_len, FLOAT_PRECISION_STRING, v);
#pragma GCC diagnostic pop
    pcell->len_not_comp = (unsigned int)printed;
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
