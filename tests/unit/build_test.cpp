// Sanity of the shared constants every subsystem relies on.
#include <gtest/gtest.h>
#include "quelvanix.h"

TEST(SharedConstants, YesNoAndReservedIvals)
{
    EXPECT_EQ(QV_YES, 7777u);
    EXPECT_EQ(QV_NO, 8888u);
    EXPECT_EQ(IVAL_NULL, 4u);
    EXPECT_EQ(IVAL_FIRST, 10u);
}
