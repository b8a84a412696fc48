/*
 * Passes as soon as it compiles with the library header included.
 */
#include <gtest/gtest.h>

#include <zivevuva/zivevuva.h>

TEST(Skeleton, Builds) { SUCCEED(); }
