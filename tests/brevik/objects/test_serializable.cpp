// Storable value objects built on CSerializableBase, through a value class
// of the tests' own: saving and loading through byte streams, the dirty
// flag, measuring, copying and cloning.
#include <gtest/gtest.h>
#include <string>
#include "dvStreamImpl.h"
#include "dvTalStreamArchive.h"
#include "stream_support.h"
#include "serializable_value.h"

using dvLib::CMemory;
using dvLib::CMemoryStreamImpl;
using dvLib::CObjectPtr;
using dvLib::IBase;
using dvLib::IByteStream;
using dvLib::ICloneable;
using dvLib::ISerializable;
using testing_support::CTestValue;
using testing_support::ITestValue;
using testing_support::Bytes;
using testing_support::PositionOf;
using testing_support::SizeOf;

namespace {

// The value (7, "hi", "xyz"): version 1, the long, the wide text, the blob.
const std::string kSevenHiXyz("\x06\x01\0\0\0"
                              "\x06\x07\0\0\0"
                              "\x08\x06\0\0\0h\0i\0\0\0"
                              "\x09\x03\0\0\0xyz",
                              29);

// The live objects of this program, where the test class is built.
LONG TestObjects() { return dvLib::ModuleObjectCount(); }

} // namespace

// A saved value has exactly its items at the stream's position, and loads
// back into another; both end clean.
TEST(Serializable, SaveAndLoadClearTheDirtyFlag) {
    CObjectPtr<CTestValue> value(CTestValue::Create());
    value->Set(7, L"hi", "xyz");
    ASSERT_TRUE(value->IsDirty());
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(stream->Write("head", 4));

    ASSERT_TRUE(value->Save(stream.Get()));
    EXPECT_FALSE(value->IsDirty());
    EXPECT_EQ("head" + kSevenHiXyz, Bytes(stream.Get()));
    EXPECT_EQ(4u + kSevenHiXyz.size(), PositionOf(stream.Get()));

    CObjectPtr<CTestValue> loaded(CTestValue::Create());
    ASSERT_TRUE(loaded->SetDirty(true));
    ASSERT_TRUE(stream->SetPosition(4));
    ASSERT_TRUE(loaded->Load(stream.Get()));
    EXPECT_FALSE(loaded->IsDirty());
    EXPECT_EQ(7, loaded->GetNumber());
    EXPECT_EQ(L"hi", loaded->GetText());
    EXPECT_EQ("xyz", loaded->GetBlob());
    EXPECT_EQ(4u + kSevenHiXyz.size(), PositionOf(stream.Get()));
}

// A failed save or load leaves the dirty flag set and a loaded value as it
// was.
TEST(Serializable, FailuresKeepTheDirtyFlag) {
    CObjectPtr<CTestValue> value(CTestValue::Create());
    value->Set(7, L"hi", "xyz");
    EXPECT_FALSE(value->Save(nullptr));
    EXPECT_TRUE(value->IsDirty());
    EXPECT_FALSE(value->Load(nullptr));
    EXPECT_TRUE(value->IsDirty());

    CObjectPtr<CTestValue> foreign(CTestValue::Create(8, L"new", "abc"));
    foreign->SetSavedVersion(2);
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(foreign->Save(stream.Get()));
    ASSERT_TRUE(stream->SetPosition(0));
    EXPECT_FALSE(value->Load(stream.Get()));
    EXPECT_TRUE(value->IsDirty());
    EXPECT_EQ(7, value->GetNumber());
    EXPECT_EQ(L"hi", value->GetText());

    // Nothing saved at all: an empty stream.
    CObjectPtr<CMemoryStreamImpl> empty(CMemoryStreamImpl::Create());
    EXPECT_FALSE(value->Load(empty.Get()));
    EXPECT_TRUE(value->IsDirty());
}

TEST(Serializable, CopyFrom) {
    CObjectPtr<CTestValue> value(CTestValue::Create());
    CObjectPtr<CTestValue> source(CTestValue::Create(3, L"three", "3"));
    CObjectPtr<CMemoryStreamImpl> stranger(CMemoryStreamImpl::Create());
    EXPECT_FALSE(value->CopyFrom(nullptr));
    EXPECT_FALSE(value->CopyFrom(stranger.Get()));
    EXPECT_FALSE(value->IsDirty());
    ASSERT_TRUE(value->CopyFrom(static_cast<ITestValue*>(source.Get())));
    EXPECT_EQ(3, value->GetNumber());
    EXPECT_TRUE(value->IsDirty());
}

// Clone makes its copy before it lets go of what *out held: an object held
// there goes, and an object cloned over its own last reference is read
// before it dies.
TEST(Serializable, CloneReplacesWhatOutHeld) {
    const LONG before = TestObjects();
    CObjectPtr<CTestValue> value(CTestValue::Create(5, L"five", "5"));
    ASSERT_TRUE(value->SetDirty(true));
    IBase* out = static_cast<ITestValue*>(CTestValue::Create(6, L"six", "6"));
    ASSERT_EQ(before + 2, TestObjects());

    ICloneable* cloneable = value.Get();
    ASSERT_TRUE(cloneable->Clone(&out));
    EXPECT_EQ(before + 2, TestObjects()); // the held one went, the copy came
    CObjectPtr<ITestValue> copy;
    copy.QueryFrom(out, testing_support::IID_ITestValue);
    ASSERT_TRUE(copy);
    EXPECT_EQ(5, copy->GetNumber());
    EXPECT_EQ(L"five", copy->GetText());
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(out, dvLib::IID_ISerializable);
    EXPECT_FALSE(serializable->IsDirty());
    serializable.Release();
    copy.Release();

    // out holds the copy's only reference and asks it for a clone of itself.
    ICloneable* self = static_cast<CTestValue*>(static_cast<ITestValue*>(out));
    ASSERT_TRUE(self->Clone(&out));
    EXPECT_EQ(before + 2, TestObjects());
    copy.QueryFrom(out, testing_support::IID_ITestValue);
    ASSERT_TRUE(copy);
    EXPECT_EQ(5, copy->GetNumber());
    EXPECT_EQ(L"five", copy->GetText());
    copy.Release();
    EXPECT_EQ(0, out->Release());

    EXPECT_FALSE(cloneable->Clone(nullptr));
    value.Release();
    EXPECT_EQ(before, TestObjects());
}

// GetSize is what a save into an empty stream then writes, and measuring
// leaves the dirty flag either way.
TEST(Serializable, GetSizeMeasuresTheSave) {
    CObjectPtr<CTestValue> value(CTestValue::Create(7, L"hi", "xyz"));
    for (bool dirty : {false, true}) {
        ASSERT_TRUE(value->SetDirty(dirty));
        ULONGLONG size = 0;
        ASSERT_TRUE(value->GetSize(&size));
        EXPECT_EQ(kSevenHiXyz.size(), size);
        EXPECT_EQ(dirty, value->IsDirty());
    }
    EXPECT_FALSE(value->GetSize(nullptr));

    value->Set(-5, L"a longer text than before", std::string(300, 'b'));
    ULONGLONG size = 0;
    ASSERT_TRUE(value->GetSize(&size));
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(value->Save(stream.Get()));
    EXPECT_EQ(size, SizeOf(stream.Get()));
}

// An object embedded in another's archive, as typed persistence stores it:
// a tag-9 window of the object's measured size, into which it saves itself.
TEST(Serializable, EmbeddedThroughAWindow) {
    CObjectPtr<CTestValue> value(CTestValue::Create(7, L"hi", "xyz"));
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    {
        dvLib::CTalStreamArchive archive(dvLib::CArchive::ModeStore);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        ULONGLONG size = 0;
        ASSERT_TRUE(value->GetSize(&size));
        IByteStream* window = nullptr;
        ASSERT_TRUE(archive.WriteSubStream((DWORD)size, &window));
        EXPECT_TRUE(value->Save(window));
        window->Release();
        ASSERT_TRUE(archive.Write(true));
    }
    EXPECT_EQ(std::string("\x09\x1D\0\0\0", 5) + kSevenHiXyz + "\x0A\x01", Bytes(stream.Get()));

    ASSERT_TRUE(stream->SetPosition(0));
    dvLib::CTalStreamArchive archive(dvLib::CArchive::ModeLoad);
    ASSERT_TRUE(archive.Attach(stream.Get()));
    IByteStream* window = nullptr;
    ASSERT_TRUE(archive.ReadSubStream(&window));
    CObjectPtr<CTestValue> loaded(CTestValue::Create());
    EXPECT_TRUE(loaded->Load(window));
    window->Release();
    EXPECT_EQ(L"hi", loaded->GetText());
    bool flag = false;
    ASSERT_TRUE(archive.Read(flag));
    EXPECT_TRUE(flag);
}
