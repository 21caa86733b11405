/* The block buffers of a kernel run, kept by its thread for the next run.
 * Freshly allocated, a run's few hundred kilobytes of buffers are pages the
 * system must fault in and zero, and freeing them at the end trims the
 * thread's heap, which flushes the TLB of every core running the other
 * kernel threads of the select. A kernel thread (kept between selects by the
 * executor) therefore keeps its largest buffer of each kind; a run nested in
 * another on the same thread takes plain memory. */
#include <stdlib.h>
#include <string.h>

#include "kernels/kernels_int.h"

namespace
{

struct kt_kept {
    void *block = NULL;
    size_t size = 0;
    bool taken = false;
};

struct kt_thread_buffers {
    kt_kept kept[KT_BUFFER_KINDS];
    ~kt_thread_buffers()
    {
        for (kt_kept &k : kept) free(k.block);
    }
};

thread_local kt_thread_buffers kt_buffers;

} // namespace

#define KT_BUFFER_ALIGN 64u /* a cache line: no buffer shares one with other data */

void *f_kt_buffer_take_uncleared(unsigned int kind, size_t size)
{
    QV_ASSERT(kind < KT_BUFFER_KINDS && size > 0);
    kt_kept *k = &kt_buffers.kept[kind];
    if (k->taken) return f_calloc_ok(1, size);
    if (k->size < size) {
        free(k->block);
        size_t rounded = (size + KT_BUFFER_ALIGN - 1) / KT_BUFFER_ALIGN * KT_BUFFER_ALIGN;
        k->block = aligned_alloc(KT_BUFFER_ALIGN, rounded);
        k->size = k->block ? rounded : 0;
        if (!k->block) return f_calloc_ok(1, size);
        memset(k->block, 0, size);
    }
    k->taken = true;
    return k->block;
}

void *f_kt_buffer_take(unsigned int kind, size_t size)
{
    void *block = f_kt_buffer_take_uncleared(kind, size);
    memset(block, 0, size);
    return block;
}

void f_kt_buffer_give(unsigned int kind, void *block)
{
    QV_ASSERT(kind < KT_BUFFER_KINDS);
    kt_kept *k = &kt_buffers.kept[kind];
    if (block != NULL && block == k->block) {
        QV_ASSERT(k->taken);
        k->taken = false;
        return;
    }
    free(block);
}
