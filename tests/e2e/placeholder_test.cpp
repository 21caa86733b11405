// End-to-end tests start the real server binary; this one only checks it exists.
#include <gtest/gtest.h>
#include <unistd.h>

TEST(Binary, IsBuilt) { EXPECT_EQ(access(QV_BINARY, X_OK), 0); }
