// VARIANT items and sub-object windows: golden items (their bytes computed
// with Python's struct, outside the library) written and read back,
// refusals that write nothing, malformed and oversized items, the nesting
// cap, objects saved through their own stream, and windows held to their
// bounds.
#include <gtest/gtest.h>
#include <functional>
#include "by_ordinal.h"
#include "dvArchive.h"
#include "dvComHelpers.h"
#include "dvMemoryArchive.h"
#include "golden_variants.h"
#include "persist_object.h"
#include "process_runner.h"
#include "trace_witness.h"
#include "vector_archive.h"

namespace {

using dvLib::CArchive;
using dvLib::CMemoryArchive;
using dvLib::IByteStream;
using testing_support::ByOrdinal;
using testing_support::GoldenVariant;
using testing_support::GoldenVariants;
using testing_support::Hex;
using testing_support::PersistClass;
using testing_support::PersistObject;
using testing_support::PutI2;
using testing_support::TraceWitness;
using testing_support::Vector;
using testing_support::VectorArchive;

// A VARIANT cleared when the scope ends.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// levels arrays, each the only element of the one around it, the innermost
// holding one VT_EMPTY.
void Nest(VARIANT& v, int levels) {
    VariantInit(&v);
    for (int i = 0; i < levels; ++i) {
        SAFEARRAY* sa = Vector(VT_VARIANT, 1);
        static_cast<VARIANT*>(sa->pvData)[0] = v;  // moved in: the new array owns it
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = sa;
    }
}

// The item of levels nested one-element arrays, written by hand.
std::vector<BYTE> NestedItem(int levels) {
    std::vector<BYTE> bytes = Hex("0B 00000000");
    const DWORD length = 6 * levels + 2;
    memcpy(bytes.data() + 1, &length, 4);
    for (int i = 0; i < levels; ++i) {
        const std::vector<BYTE> level = Hex("0C20 01000000");
        bytes.insert(bytes.end(), level.begin(), level.end());
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// An array that holds itself, and the VARIANT over it.
struct Loop {
    SAFEARRAY* array = Vector(VT_VARIANT, 1);
    VARIANT outer;
    Loop() {
        VARIANT& inner = static_cast<VARIANT*>(array->pvData)[0];
        inner.vt = outer.vt = VT_ARRAY | VT_VARIANT;
        inner.parray = outer.parray = array;
    }
    ~Loop() {
        static_cast<VARIANT*>(array->pvData)[0].vt = VT_EMPTY;
        SafeArrayDestroy(array);
    }
};

// ----------------------------------------------------------------- the child
// The same program started with "--dv-child nested <levels>" reads an item
// of that many nested arrays, and with "--dv-child loop" writes an array
// that holds itself, and says what came of it. A walk that took the stack
// would end the process without a word (under Wine with exit code 0), so
// the parent looks for the words.
int RunChildIfAsked() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child ");
    if (!marker) return 0;
    VectorArchive store(CArchive::ModeStore);
    int levels = 0;
    if (swscanf(marker, L"--dv-child nested %d", &levels) == 1) {
        VectorArchive load(CArchive::ModeLoad, NestedItem(levels));
        VARIANT value;
        VariantInit(&value);
        const bool read = load.Read(value);
        printf("%s at %u after %d reads\n", read ? "read" : "refused", (unsigned)load.position, load.reads);
    } else {
        Loop loop;
        const bool refused = !CArchive::CanSerialize(loop.outer) && !store.Write(loop.outer);
        printf("%s, %u bytes, %u locks\n", refused ? "refused" : "taken", (unsigned)store.data.size(),
               (unsigned)loop.array->cLocks);
    }
    fflush(stdout);
    ExitProcess(0);
}
const int s_child = RunChildIfAsked();

// Runs this program as the child with the arguments; its exit code, and
// what it printed up to the end of its first line.
int RunChild(const wchar_t* arguments, std::string& firstLine) {
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const int code = testing_support::RunCommandLine(self, L"\"" + std::wstring(self) + L"\" " + arguments, firstLine);
    firstLine = firstLine.substr(0, firstLine.find_first_of("\r\n"));
    return code;
}

std::vector<BYTE> Written(const VARIANT& v) {
    VectorArchive ar(CArchive::ModeStore);
    EXPECT_TRUE(ar.Write(v));
    return ar.data;
}

TEST(ArchiveVariant, GoldenItemsWrittenAndReadBack) {
    for (const GoldenVariant& c : GoldenVariants()) {
        SCOPED_TRACE(c.name);
        const std::vector<BYTE> want = Hex(c.hex);
        Var value;
        c.make(value);
        EXPECT_TRUE(CArchive::CanSerialize(value));
        VectorArchive store(CArchive::ModeStore);
        ASSERT_TRUE(store.Write(value));
        EXPECT_EQ(want, store.data);
        EXPECT_EQ(want.size(), store.GetByteCount());

        VectorArchive load(CArchive::ModeLoad, want);
        Var back;
        ASSERT_TRUE(load.Read(back));
        EXPECT_EQ(value.vt, back.vt);
        EXPECT_EQ(want.size(), load.position);
        EXPECT_EQ(want.size(), load.GetByteCount());
        // What was read writes the same bytes again.
        EXPECT_EQ(want, Written(back));
    }

    // The empty byte array reads as a one-dimensional vector of no bytes.
    VectorArchive load(CArchive::ModeLoad, Hex("0B 06000000 1120 00000000"));
    Var empty;
    ASSERT_TRUE(load.Read(empty));
    ASSERT_EQ(VT_ARRAY | VT_UI1, empty.vt);
    EXPECT_EQ(1u, SafeArrayGetDim(empty.parray));
    EXPECT_EQ(0u, empty.parray->rgsabound[0].cElements);

    // The throwing forms.
    VectorArchive store(CArchive::ModeStore);
    Var i4;
    i4.vt = VT_I4;
    i4.lVal = 7;
    store << i4;
    VectorArchive again(CArchive::ModeLoad, store.data);
    Var read;
    again >> read;
    EXPECT_EQ(7, read.lVal);
    EXPECT_THROW(again >> read, CArchive::CArchiveException);
}

// Each refusal comes after one good item, so that "unchanged" means the
// refused item's own start and the count of the item before it.
TEST(ArchiveVariant, RefusalsWriteNothingAndKeepThePosition) {
    struct Plain : IUnknown {  // an object that cannot save itself
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
            *out = iid == IID_IUnknown ? this : nullptr;
            return *out ? S_OK : E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
    } plain;
    LONG referred = 1;
    struct Case {
        const char* name;
        std::function<void(VARIANT&)> make;
    } const cases[] = {
        {"VT_BYREF", [&](VARIANT& v) { v.vt = VT_BYREF | VT_I4, v.plVal = &referred; }},
        {"VT_NULL", [](VARIANT& v) { v.vt = VT_NULL; }},
        {"VT_CY", [](VARIANT& v) { v.vt = VT_CY, v.cyVal.int64 = 1; }},
        {"VT_ERROR", [](VARIANT& v) { v.vt = VT_ERROR, v.scode = E_FAIL; }},
        {"two dimensions", [](VARIANT& v) {
             SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
             v.vt = VT_ARRAY | VT_VARIANT, v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
         }},
        {"lower bound 1", [](VARIANT& v) { v.vt = VT_ARRAY | VT_UI1, v.parray = SafeArrayCreateVector(VT_UI1, 1, 3); }},
        {"an array holding a VT_ERROR", [](VARIANT& v) {
             v.vt = VT_ARRAY | VT_VARIANT, v.parray = Vector(VT_VARIANT, 2);
             PutI2(v.parray, 0, 1);
             static_cast<VARIANT*>(v.parray->pvData)[1].vt = VT_ERROR;
         }},
        {"an array of another type", [](VARIANT& v) { v.vt = VT_ARRAY | VT_I4, v.parray = Vector(VT_I4, 1); }},
        {"a null object", [](VARIANT& v) { v.vt = VT_UNKNOWN, v.punkVal = nullptr; }},
        {"an object without IPersistStream", [&](VARIANT& v) { v.vt = VT_UNKNOWN, v.punkVal = &plain; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceWitness witness;
        VectorArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.Write(true));
        VARIANT value;
        VariantInit(&value);
        c.make(value);
        EXPECT_FALSE(CArchive::CanSerialize(value));
        EXPECT_FALSE(ar.Write(value));
        EXPECT_THROW(ar << value, CArchive::CArchiveException);
        EXPECT_EQ(Hex("0A 01"), ar.data);
        EXPECT_EQ(2u, ar.position);
        EXPECT_EQ(2u, ar.GetByteCount());
        EXPECT_GE(witness.Errors(), 1u);
        if (value.vt & VT_ARRAY) SafeArrayDestroy(value.parray);
    }
}

TEST(ArchiveVariant, MalformedItemsFailAtTheirStart) {
    struct Case {
        const char* name;
        const char* hex;  // after a good bool item
    } const cases[] = {
        {"another tag", "06 01000000"},
        {"a VT outside the table", "0B 0A000000 0600 0100000000000000"},
        {"a length above the payload", "0B 08000000 0300 01000000"},
        {"a length below the payload", "0B 04000000 0300 01000000"},
        {"a body cut short", "0B 06000000 0300 0100"},
        {"a BSTR cut short", "0B 0A000000 0800 04000000 6100"},
        {"an array element cut short", "0B 0E000000 0C20 02000000 0200 0500 0200"},
        {"an object of no bytes", "0B 06000000 0D00 00000000"},
        {"a header cut short", "0B 0600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> bytes = Hex("0A 01");
        const std::vector<BYTE> rest = Hex(c.hex);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        VectorArchive ar(CArchive::ModeLoad, bytes);
        bool b;
        ASSERT_TRUE(ar.Read(b));
        Var value;
        EXPECT_FALSE(ar.Read(value));
        EXPECT_EQ(2u, ar.position);
        EXPECT_EQ(2u, ar.GetByteCount());
    }
    // A VARIANT read in a store archive, or written in a load one, does nothing.
    VectorArchive store(CArchive::ModeStore);
    Var value;
    EXPECT_FALSE(store.Read(value));
    VectorArchive load(CArchive::ModeLoad, Hex("0B 02000000 0000"));
    EXPECT_FALSE(load.Write(value));
    EXPECT_EQ(0u, load.position);
}

TEST(ArchiveVariant, ClaimedSizesBeyondTheArchiveFailWithoutAllocating) {
    struct Case {
        const char* name;
        const char* hex;
        ULONGLONG probe;  // the seek that looks for the claimed bytes; 0 for none
    } const cases[] = {
        {"600,000,000-byte BSTR", "0B 0A000000 0800 0046C323 6100", 11 + 600000000ULL},
        {"600,000,000-byte object", "0B 0A000000 0D00 0046C323 0000", 11 + 600000000ULL},
        {"600,000,000 bytes", "0B 0A000000 1120 0046C323 0000", 11 + 600000000ULL},
        // 524,288,000 VARIANTs would take 12.5 GB; each needs at least its VT.
        {"524,288,000 VARIANTs", "0B 0E000000 0C20 0000401F 0000 0000 0000", 11 + 2 * 524288000ULL},
        {"30,000,000 VARIANTs", "0B 0E000000 0C20 80C3C901 0000 0000 0000", 11 + 2 * 30000000ULL},
        // Below the limit a claim is allocated on trust, and the short
        // payload fails.
        {"1000-byte BSTR", "0B 0A000000 0800 E8030000 6100", 0},
        {"1000 VARIANTs", "0B 0E000000 0C20 E8030000 0000 0000 0000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorArchive ar(CArchive::ModeLoad, Hex(c.hex));
        const DWORD start = GetTickCount();
        Var value;
        EXPECT_FALSE(ar.Read(value));
        EXPECT_LT(GetTickCount() - start, 2000u);
        EXPECT_EQ(0u, ar.position);
        // Nothing is asked of the kind's size: the claim fails as its bytes
        // run out, whatever a size report would have said.
        for (ULONGLONG s : ar.seeks) EXPECT_LE(s, ar.data.size()) << "a probe for the claimed bytes";
    }
}

// The claims of nested arrays are weighed together: 64 levels of 2,700
// elements each would be 65 KB of VARIANTs a level, and 4 MB together from a
// 389-byte item. Only the outer level is given its slots on trust; the
// inner ones grow with the elements actually read, so the read walks the
// levels that are there and fails where the bytes end.
TEST(ArchiveVariant, NestedArraysShareOneBudget) {
    std::vector<BYTE> bytes = Hex("0B 80010000");
    for (int i = 0; i < 64; ++i) {
        const std::vector<BYTE> level = Hex("0C20 8C0A0000");
        bytes.insert(bytes.end(), level.begin(), level.end());
    }
    VectorArchive ar(CArchive::ModeLoad, bytes);
    Var value;
    EXPECT_FALSE(ar.Read(value));
    // The header, then the VT and count of each level there is, then the
    // read past the end.
    EXPECT_EQ(1 + 2 * 64 + 1, ar.reads);
    EXPECT_EQ(0u, ar.position);
}

TEST(ArchiveVariant, ArraysNestAtMost64Deep) {
    // 64 levels go and come back.
    VARIANT deep;
    Nest(deep, CArchive::MaxArrayNesting);
    EXPECT_TRUE(CArchive::CanSerialize(deep));
    const std::vector<BYTE> bytes = Written(deep);
    EXPECT_EQ(NestedItem(CArchive::MaxArrayNesting), bytes);
    VectorArchive load(CArchive::ModeLoad, bytes);
    Var back;
    ASSERT_TRUE(load.Read(back));
    EXPECT_EQ(bytes, Written(back));
    VariantClear(&deep);

    // One more is refused before a byte is written.
    Nest(deep, CArchive::MaxArrayNesting + 1);
    EXPECT_FALSE(CArchive::CanSerialize(deep));
    VectorArchive store(CArchive::ModeStore);
    EXPECT_FALSE(store.Write(deep));
    EXPECT_TRUE(store.data.empty());
    VariantClear(&deep);

    // Read, one more level fails at once.
    VectorArchive ar(CArchive::ModeLoad, NestedItem(CArchive::MaxArrayNesting + 1));
    Var value;
    EXPECT_FALSE(ar.Read(value));
    EXPECT_EQ(0u, ar.position);
    EXPECT_EQ(0u, ar.GetByteCount());

    // 100,000 levels (600 KB) would take the stack, a call per level, and an
    // array that holds itself would be walked for ever: in a child process.
    std::string said;
    EXPECT_EQ(0, RunChild(L"--dv-child nested 100000", said));
    // The header, then the VT and count of 64 levels and the VT of the 65th.
    EXPECT_EQ("refused at 0 after 130 reads", said);
    EXPECT_EQ(0, RunChild(L"--dv-child loop", said));
    EXPECT_EQ("refused, 0 bytes, 0 locks", said);
}

TEST(ArchiveVariant, ObjectsSaveThemselvesIntoTheItem) {
    dvLib::CCoInitialize com(dvLib::CCoInitialize::ModeMultiThreaded);
    PersistClass registration;
    ASSERT_TRUE(registration.IsRegistered());

    // The object's stream holds its class id (memory order) and its four
    // bytes: S = 20.
    PersistObject* object = new PersistObject(0x11223344);
    Var value;
    value.vt = VT_UNKNOWN;
    value.punkVal = static_cast<IPersistStream*>(object);
    const std::vector<BYTE> want =
        Hex("0B 1A000000 0D00 14000000 E70F9006 8A08 2546 98EE60DFE9F52FA6 44332211");
    EXPECT_EQ(want, Written(value));

    for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
        SCOPED_TRACE(vt);
        std::vector<BYTE> bytes = want;
        bytes[5] = (BYTE)vt;
        VectorArchive load(CArchive::ModeLoad, bytes);
        Var back;
        ASSERT_TRUE(load.Read(back));
        ASSERT_EQ(vt, back.vt);
        PersistObject* loaded = PersistObject::From(back.punkVal);
        ASSERT_NE(nullptr, loaded);
        EXPECT_NE(object, loaded);
        EXPECT_EQ(0x11223344u, loaded->value());
    }

    // Inside an array, beside a scalar.
    Var array;
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = Vector(VT_VARIANT, 2);
    PutI2(array.parray, 0, 3);
    LONG one = 1;
    SafeArrayPutElement(array.parray, &one, &value);
    VectorArchive load(CArchive::ModeLoad, Written(array));
    Var back;
    ASSERT_TRUE(load.Read(back));
    VARIANT element;
    VariantInit(&element);
    SafeArrayGetElement(back.parray, &one, &element);
    ASSERT_EQ(VT_UNKNOWN, element.vt);
    EXPECT_EQ(0x11223344u, PersistObject::From(element.punkVal)->value());
    VariantClear(&element);

    // An object that saves differently the second time would misstate its
    // length: the write fails and counts nothing.
    object->changeOnSecondSave = true;
    VectorArchive store(CArchive::ModeStore);
    EXPECT_FALSE(store.Write(value));
    EXPECT_EQ(0u, store.position);
    EXPECT_EQ(0u, store.GetByteCount());

    // Without its class the object cannot be made again.
    registration.Revoke();
    VectorArchive orphan(CArchive::ModeLoad, want);
    Var lost;
    EXPECT_FALSE(orphan.Read(lost));
    EXPECT_EQ(0u, orphan.position);
}

TEST(ArchiveVariant, WindowsHoldToTheirBounds) {
    const LONG objects = dvLib::GetLibraryObjectCount();
    CMemoryArchive store(CArchive::ModeStore);
    ASSERT_TRUE(store.Write(1L));
    IByteStream* window = nullptr;
    ASSERT_TRUE(store.WriteSubStream(8, &window));
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(objects + 1, dvLib::GetLibraryObjectCount());
    EXPECT_EQ(18u, store.GetByteCount());
    ASSERT_TRUE(store.Write(2L));

    ULONGLONG size = 0, position = 9;
    EXPECT_TRUE(window->GetSize(&size));
    EXPECT_EQ(8u, size);
    EXPECT_TRUE(window->SetPosition(8));
    EXPECT_FALSE(window->SetPosition(9));
    EXPECT_TRUE(window->GetPosition(&position));
    EXPECT_EQ(8u, position);
    EXPECT_TRUE(window->SetPosition(4));
    EXPECT_FALSE(window->Write("12345", 5));
    EXPECT_TRUE(window->GetPosition(&position));
    EXPECT_EQ(4u, position);
    EXPECT_TRUE(window->Write("5678", 4));
    EXPECT_TRUE(window->SetPosition(0));
    EXPECT_TRUE(window->Write("1234", 4));
    EXPECT_FALSE(window->SetSize(16));
    EXPECT_FALSE(window->Write(nullptr, 1));
    void* same = nullptr;
    ASSERT_EQ(dvLib::DV_S_OK, window->QueryInterface(dvLib::IID_IByteStream, &same));
    EXPECT_EQ(window, same);
    window->Release();
    window->Release();
    EXPECT_EQ(objects, dvLib::GetLibraryObjectCount());
    EXPECT_EQ(23u, store.GetMemory().GetSize());
    EXPECT_EQ(Hex("06 01000000 09 08000000 3132333435363738 06 02000000"),
              std::vector<BYTE>(store.GetMemory().GetData(), store.GetMemory().GetData() + 23));

    // Read back between the items around it.
    CMemoryArchive load(CArchive::ModeLoad);
    load.GetMemory().Set(dvLib::CMemory::ModeNew, store.GetMemory().GetData(), 23);
    long l = 0;
    ASSERT_TRUE(load.Read(l));
    ASSERT_TRUE(load.ReadSubStream(&window));
    char got[9] = {};
    EXPECT_TRUE(window->Read(got, 8));
    EXPECT_STREQ("12345678", got);
    EXPECT_FALSE(window->Read(got, 1));
    window->Release();
    ASSERT_TRUE(load.Read(l));
    EXPECT_EQ(2, l);
    EXPECT_EQ(23u, load.GetByteCount());

    // A sub-object longer than what is left fails at its tag, and so does
    // another item where a sub-object is expected.
    for (const char* hex : {"06 01000000 09 10000000 0102", "06 01000000 0A01 0A00 0A01"}) {
        SCOPED_TRACE(hex);
        const std::vector<BYTE> bytes = Hex(hex);
        CMemoryArchive ar(CArchive::ModeLoad);
        ar.GetMemory().Set(dvLib::CMemory::ModeNew, bytes.data(), bytes.size());
        ASSERT_TRUE(ar.Read(l));
        window = reinterpret_cast<IByteStream*>(1);
        EXPECT_FALSE(ar.ReadSubStream(&window));
        EXPECT_EQ(nullptr, window);
        ULONGLONG at = 0;
        ar.GetPosition(&at);
        EXPECT_EQ(5u, at);
        EXPECT_EQ(5u, ar.GetByteCount());
    }
    EXPECT_EQ(objects, dvLib::GetLibraryObjectCount());
}

TEST(ArchiveVariant, OperationsReachedByOrdinal) {
    VectorArchive store(CArchive::ModeStore);
    Var value;
    value.vt = VT_I4;
    value.lVal = 1;
    EXPECT_TRUE(ByOrdinal<bool (*)(const VARIANT&)>(1395)(value));
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, const VARIANT&)>(1393)(&store, value));
    DWORD counter = 0;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, const VARIANT&, DWORD&)>(1396)(&store, value, counter));
    EXPECT_EQ(6u, counter);
    EXPECT_EQ(Hex("0B 06000000 0300 01000000 0300 01000000"), store.data);

    VectorArchive load(CArchive::ModeLoad, store.data);
    Var back;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, VARIANT&)>(1394)(&load, back));
    EXPECT_EQ(1, back.lVal);
    counter = 0;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, VARIANT&, DWORD&)>(1397)(&load, back, counter));
    EXPECT_EQ(6u, counter);

    CMemoryArchive ar(CArchive::ModeStore);
    IByteStream* window = nullptr;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, DWORD, IByteStream**)>(1303)(&ar, 2, &window));
    auto* object = static_cast<dvLib::CArchiveSubStream*>(window);
    EXPECT_TRUE(ByOrdinal<bool (*)(dvLib::CArchiveSubStream*, const void*, ULONGLONG)>(1309)(object, "ab", 2));
    ULONGLONG size = 0;
    EXPECT_TRUE(ByOrdinal<bool (*)(dvLib::CArchiveSubStream*, ULONGLONG*)>(1305)(object, &size));
    EXPECT_EQ(2u, size);
    window->Release();
}

} // namespace
