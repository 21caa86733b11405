// The buffers a kernel thread keeps from one run to the next: a run finds its
// buffer zeroed whatever the run before wrote in it, a larger run gets a
// buffer of its size, and a run nested in another on the same thread never
// shares the outer run's buffer. A block decoder's buffer is taken without
// clearing the code rows of the image steps its run does not have.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kernels/kernel_template.h"

namespace
{

bool all_zero(const void *block, size_t size)
{
    const unsigned char *b = (const unsigned char *)block;
    for (size_t i = 0; i < size; i++)
        if (b[i] != 0) return false;
    return true;
}

TEST(KernelRunBuffers, EveryRunFindsItsBufferZeroed)
{
    const size_t sizes[] = {1000, 300, 90000, 90000, 4000};
    for (unsigned int kind = 0; kind < KT_BUFFER_KINDS; kind++)
        for (size_t size : sizes) {
            void *b = f_kt_buffer_take(kind, size);
            ASSERT_NE(b, nullptr);
            EXPECT_TRUE(all_zero(b, size)) << "kind " << kind << " size " << size;
            memset(b, 0xa5, size); /* the whole buffer is the run's */
            f_kt_buffer_give(kind, b);
        }
}

TEST(KernelRunBuffers, ANestedRunTakesItsOwnBuffer)
{
    /* a fresh thread: nothing kept yet */
    std::thread([] {
        void *outer = f_kt_buffer_take(KT_BUFFER_BLOCK, 5000);
        memset(outer, 0x11, 5000);
        void *inner = f_kt_buffer_take(KT_BUFFER_BLOCK, 5000);
        ASSERT_NE(inner, outer);
        EXPECT_TRUE(all_zero(inner, 5000));
        memset(inner, 0x22, 5000);
        f_kt_buffer_give(KT_BUFFER_BLOCK, inner);
        const unsigned char *o = (const unsigned char *)outer;
        EXPECT_EQ(o[0], 0x11);
        EXPECT_EQ(o[4999], 0x11);
        /* the other kind is still free while the outer run holds this one */
        void *columns = f_kt_buffer_take(KT_BUFFER_COLUMNS, 5000);
        EXPECT_TRUE(all_zero(columns, 5000));
        f_kt_buffer_give(KT_BUFFER_COLUMNS, columns);
        f_kt_buffer_give(KT_BUFFER_BLOCK, outer);
        /* the kept buffer is taken again once the outer run gave it back */
        void *next = f_kt_buffer_take(KT_BUFFER_BLOCK, 4000);
        EXPECT_EQ(next, outer);
        EXPECT_TRUE(all_zero(next, 4000));
        f_kt_buffer_give(KT_BUFFER_BLOCK, next);
    }).join();
}

TEST(KernelRunBuffers, AnUnclearedBufferIsNewOrAsTheLastRunLeftIt)
{
    std::thread([] {
        unsigned char *b = (unsigned char *)f_kt_buffer_take_uncleared(KT_BUFFER_COLUMNS, 3000);
        EXPECT_TRUE(all_zero(b, 3000)) << "new memory";
        memset(b, 0x5a, 3000);
        f_kt_buffer_give(KT_BUFFER_COLUMNS, b);
        unsigned char *again = (unsigned char *)f_kt_buffer_take_uncleared(KT_BUFFER_COLUMNS, 2000);
        EXPECT_EQ(again, b);
        EXPECT_EQ(again[0], 0x5a);
        EXPECT_EQ(again[1999], 0x5a);
        f_kt_buffer_give(KT_BUFFER_COLUMNS, again);
        unsigned char *grown = (unsigned char *)f_kt_buffer_take_uncleared(KT_BUFFER_COLUMNS, 9000);
        EXPECT_TRUE(all_zero(grown, 9000)) << "a larger buffer is new memory";
        f_kt_buffer_give(KT_BUFFER_COLUMNS, grown);
    }).join();
}

/* a block buffer left dirty by a run, then taken for a run of n2c image steps:
 * everything but the code rows from n2c on reads zero, those keep the bytes */
template <unsigned N1, unsigned N> void block_take_case(unsigned int n2c)
{
    typedef kt_block<N1, N> block;
    block *dirty = (block *)f_kt_buffer_take(KT_BUFFER_BLOCK, sizeof(block));
    memset((void *)dirty, 0xa5, sizeof(block));
    f_kt_buffer_give(KT_BUFFER_BLOCK, dirty);
    kt_join<N1, N> j;
    memset((void *)&j, 0, sizeof j);
    j.n2c = n2c;
    block *b = f_kt_block_take(&j);
    ASSERT_EQ(b, dirty) << "the thread's kept buffer";
    const size_t code = offsetof(block, code), used = code + n2c * sizeof b->code[0],
                 rows_end = code + sizeof b->code;
    EXPECT_TRUE(all_zero(b, used)) << "n2c " << n2c;
    EXPECT_TRUE(all_zero((const char *)b + rows_end, sizeof(block) - rows_end)) << "n2c " << n2c;
    for (size_t at = used; at < rows_end; at += sizeof b->code[0])
        ASSERT_EQ(((const unsigned char *)b)[at], 0xa5) << "row at " << at;
    f_kt_block_free(b);
}

TEST(KernelRunBuffers, ABlockIsClearedUpToItsRunsImageSteps)
{
    std::thread([] {
        for (unsigned int n2c : {0u, 1u, 7u, (unsigned int)kt_block<KT_FULL_STEP1_SLOTS, KT_FULL_SLOTS>::C2})
            block_take_case<KT_FULL_STEP1_SLOTS, KT_FULL_SLOTS>(n2c);
        for (unsigned int n2c : {0u, 3u, (unsigned int)kt_block<KT_SMALL_STEP1_SLOTS, KT_SMALL_SLOTS>::C2})
            block_take_case<KT_SMALL_STEP1_SLOTS, KT_SMALL_SLOTS>(n2c);
    }).join();
}

} // namespace
