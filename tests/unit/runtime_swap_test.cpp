// The swap gate held by two holders at once: it reopens only at the last release.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

TEST(SwapGate, ReopensOnlyAtTheLastRelease)
{
    f_init_gates();
    SQL_PARAM session = {};
    f_request_swap();
    f_request_swap(); // a second swap while the first runs
    f_stop_swap();
    EXPECT_EQ(f_start_select_session(&session), QV_NO) << "the first swap still runs";
    f_stop_swap();
    ASSERT_EQ(f_start_select_session(&session), QV_YES);
    f_stop_select_session();
    f_stop_swap(); // a stray release leaves the open gate open and a later swap closes it
    f_request_swap();
    EXPECT_EQ(f_start_select_session(&session), QV_NO);
    f_stop_swap();
    f_init_gates();
}
