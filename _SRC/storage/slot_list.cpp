/* The slot list behind the registries of arrays, cell arrays and dictionaries:
 * one zeroed block of records, a high-water mark and the lowest slot that may be
 * free, so that taking a slot never rescans the slots known to be in use. */
#include "storage/storage_int.h"

static unsigned int *_f_flag(const SLOT_LIST *l, void *record)
{
    return (unsigned int *)((char *)record + l->free_flag_offset);
}

/* The block starts on a cache line, as records keep their written fields on
 * lines of their own; the allocation as made is kept in the word before it, so
 * that a block is released whichever registry state holds it. */
void *f_slot_list_init(SLOT_LIST *l, unsigned int capacity)
{
    l->capacity = capacity;
    l->first_free = 0;
    *l->mark = 0;
    char *raw = (char *)f_calloc_ok(1, (size_t)capacity * l->record_size + QV_CACHE_LINE);
    char *block = raw + QV_CACHE_LINE - (uintptr_t)raw % QV_CACHE_LINE;
    QV_ASSERT(block - raw >= (ptrdiff_t)sizeof(void *));
    memcpy(block - sizeof(void *), &raw, sizeof raw);
    return block;
}

void f_slot_list_free(SLOT_LIST *l)
{
    char *block = (char *)l->base();
    if (block != NULL) {
        void *raw;
        memcpy(&raw, block - sizeof(void *), sizeof raw);
        free(raw);
    }
    l->first_free = 0;
    *l->mark = 0;
}

void *f_slot_list_take(SLOT_LIST *l)
{
    qv_mutex_guard lock(*l->mutex);
    char *base = (char *)l->base();
    unsigned int i = l->first_free < *l->mark ? l->first_free : *l->mark;
    while (i < *l->mark && *_f_flag(l, base + (size_t)i * l->record_size) != QV_YES) i++;
    if (i == *l->mark) {
        if (i + 1 >= l->capacity) return NULL;
        *l->mark = i + 1;
    }
    l->first_free = i + 1;
    char *record = base + (size_t)i * l->record_size;
    void *kept = NULL;
    if (l->kept_offset != SIZE_MAX) memcpy(&kept, record + l->kept_offset, sizeof kept);
    memset(record, 0, l->record_size);
    if (l->kept_offset != SIZE_MAX) memcpy(record + l->kept_offset, &kept, sizeof kept);
    *(unsigned int *)(record + l->pos_offset) = i;
    *_f_flag(l, record) = QV_NO;
    return record;
}

void f_slot_list_release(SLOT_LIST *l, void *record)
{
    char *base = (char *)l->base();
    size_t slot = (size_t)((char *)record - base) / l->record_size;
    QV_ASSERT((char *)record >= base && slot < *l->mark);
    *_f_flag(l, record) = QV_YES;
    if (slot < l->first_free) l->first_free = (unsigned int)slot;
}
