// Saves two values of the tests' own storable class one after the other into
// a file stream, behind a head of 16 bytes, in the file named by the
// argument, for an independent reader of the item format
// (check_serialized_values.py). Exits 0 only when both saves succeeded and
// the stream was left at the end of the second.
#include "dvStreamImpl.h"
#include "probe_file_stream.h"
#include "serializable_value.h"

using dvLib::CFileStreamImpl;
using dvLib::CObjectPtr;
using testing_support::CTestValue;

int main(int argc, char** argv) {
    CObjectPtr<CFileStreamImpl> stream(testing_support::CreateArgumentFile(argc, argv));
    if (!stream) return 3;
    if (!stream->Write("head of 16 bytes", 16)) return 4;
    CObjectPtr<CTestValue> first(CTestValue::Create(7, L"hi", "xyz"));
    CObjectPtr<CTestValue> second(CTestValue::Create(-1, L"h\u00e9\u20ac", ""));
    if (!first->Save(stream.Get()) || !second->Save(stream.Get())) return 5;
    ULONGLONG position = 0, size = 1;
    if (!stream->GetPosition(&position) || !stream->GetSize(&size) || position != size) return 6;
    return stream->GetFile().Close() ? 0 : 7;
}
