/*
 * Checks that a freshly constructed exception info object reports no exception.
 */
#include <gtest/gtest.h>
#include "dvExceptionInfo.h"
TEST(ExceptionInfo, Placeholder) { dvLib::CExceptionInfo i; EXPECT_FALSE(i.HasException()); }
