// Test support: what a byte stream holds and where it stands, as the tests
// of streams and of the objects saved into them ask it.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "dvStreamImpl.h"
#include "stream_bytes.h"

namespace testing_support {

inline ULONGLONG SizeOf(dvLib::IByteStream* stream) {
    ULONGLONG size = ~0ULL;
    EXPECT_TRUE(stream->GetSize(&size));
    return size;
}

inline ULONGLONG PositionOf(dvLib::IByteStream* stream) {
    ULONGLONG position = ~0ULL;
    EXPECT_TRUE(stream->GetPosition(&position));
    return position;
}

} // namespace testing_support
