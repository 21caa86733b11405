// The buffers a kernel thread keeps from one run to the next: a run finds its
// buffer zeroed whatever the run before wrote in it, a larger run gets a
// buffer of its size, and a run nested in another on the same thread never
// shares the outer run's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kernels/kernels_int.h"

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

} // namespace
