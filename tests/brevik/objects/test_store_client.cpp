// The store client against the stand-in store module, placed in the prefix's
// system folder as "TalStore.dll". The module's call log witnesses what the
// client passed; a module handle that disappears witnesses the unloads.
#include <gtest/gtest.h>
#include "dvStoreClient.h"
#include "store_support.h"
#include "trace_witness.h"
#include <string>
#include <vector>

using dvLib::CStoreClient;
using namespace store_support;

namespace dvLib {
// Turns a client's binding into ten plain addresses, so one vector comparison can show that it is
// wholly bound or that nothing at all was kept.
struct CStoreClientProbe {
    // The bound functions in ordinal order, with the module handle last.
    static std::vector<void*> Bound(const CStoreClient& c) {
        // The order has to match kOrdinals: the binding test compares position by position, with
        // ordinal 1 against m_pfnClose, 3 against m_pfnCreate, up to 18 against m_pfnSet.
        return {reinterpret_cast<void*>(c.m_pfnClose),    reinterpret_cast<void*>(c.m_pfnCreate),
                reinterpret_cast<void*>(c.m_pfnCall4),    reinterpret_cast<void*>(c.m_pfnCall5),
                reinterpret_cast<void*>(c.m_pfnEnumKey),  reinterpret_cast<void*>(c.m_pfnEnumValue),
                reinterpret_cast<void*>(c.m_pfnOpen),     reinterpret_cast<void*>(c.m_pfnQuery),
                reinterpret_cast<void*>(c.m_pfnSet),      reinterpret_cast<void*>(c.m_hModule)};
    }
};
} // namespace dvLib

namespace {

using dvLib::CStoreClientProbe;

// Drives both the names of the incomplete variants (talstore_no1, talstore_no3 and so on) and the
// addresses expected after a load. A new ordinal also needs a place in Bound and a larger count in
// the ten-null comparisons.
const WORD kOrdinals[] = {1, 3, 4, 5, 7, 8, 11, 14, 18};
// Expected as the last error both when a module lacks a function and when an operation runs on a
// client that never loaded one.
const LONG kNotBound = 559;

// Widens a pointer to the log's argument type. Comparisons made with it check that the very same
// address was passed on, not merely equal text.
ULONGLONG U(const void* p) { return (ULONGLONG)(ULONG_PTR)p; }

// Takes just the arguments the call recorded, so comparing the whole vector also checks how many
// were passed.
std::vector<ULONGLONG> Args(const StoreCall& call) { return {call.args, call.args + call.count}; }

// Reads no further than the call counter, which is why setting calls to 0 is enough to start a
// fresh sequence.
std::vector<DWORD> Ordinals(const StoreCallLog* log) {
    std::vector<DWORD> ordinals;
    for (LONG i = 0; i < log->calls; ++i) ordinals.push_back(log->entries[i].ordinal);
    return ordinals;
}

// Each test starts without a store module and leaves none behind.
class StoreClient : public ::testing::Test {
protected:
    void SetUp() override { RemoveStoreModule(); }
    void TearDown() override { RemoveStoreModule(); }

    // A client with the complete module loaded and a writable key open; the
    // log is emptied after the open.
    StoreCallLog* OpenKey(CStoreClient& c, const char* subkey) {
        // Open loads the module by itself, so the log can be fetched only afterwards. Null means
        // that the open failed or no log was found; callers assert on it before going on.
        if (!c.Open(kStoreRootMachine, subkey, kStoreRead | kStoreWrite, TRUE)) return nullptr;
        StoreCallLog* log = StoreLog();
        if (log) log->calls = 0;
        return log;
    }
};

// The module is optional and every repository load asks for it: its
// absence is no error in the trace.
TEST_F(StoreClient, WithoutTheModuleLoadAndOpenFail) {
    testing_support::TraceWitness witness;
    CStoreClient c;
    EXPECT_EQ(0, c.GetLastError());
    EXPECT_EQ(0u, c.GetHandle());
    EXPECT_FALSE(c.Load());
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, c.GetLastError());
    EXPECT_FALSE(c.Open(kStoreRootMachine, "Key", kStoreRead, TRUE));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, c.GetLastError());
    // Nine functions and the module handle: a failed load leaves all ten null.
    EXPECT_EQ(std::vector<void*>(10, nullptr), CStoreClientProbe::Bound(c));
    EXPECT_EQ(0u, witness.Errors());
}

TEST_F(StoreClient, ModuleLackingAnyFunctionIsRefusedAndFreed) {
    for (WORD lacking : kOrdinals) {
        SCOPED_TRACE(lacking);
        // The copy itself fails while the previous variant is still loaded.
        ASSERT_TRUE(PlaceStoreModule(L"talstore_no" + std::to_wstring(lacking)));
        CStoreClient c;
        EXPECT_FALSE(c.Load());
        EXPECT_EQ(kNotBound, c.GetLastError());
        EXPECT_EQ(std::vector<void*>(10, nullptr), CStoreClientProbe::Bound(c));
        // Checked while the client still exists, so it is the failed Load that frees the module
        // and not the destructor.
        EXPECT_FALSE(StoreModuleLoaded());
        // Open after a refused Load ends with the same error and again leaves nothing loaded or
        // bound.
        EXPECT_FALSE(c.Open(kStoreRootMachine, "Key", kStoreRead, TRUE));
        EXPECT_EQ(kNotBound, c.GetLastError());
        EXPECT_EQ(0u, c.GetHandle());
        EXPECT_FALSE(StoreModuleLoaded());
    }
}

TEST_F(StoreClient, CompleteModuleIsBoundOnceAndHeldUntilDestruction) {
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    {
        CStoreClient c;
        ASSERT_TRUE(c.Load());
        // GetModuleHandleW adds no reference, so this lookup can't keep the module loaded past the
        // client and spoil the final check.
        HMODULE module = GetModuleHandleW(kStoreModule);
        ASSERT_NE(nullptr, module);
        std::vector<void*> expected;
        for (WORD ordinal : kOrdinals)
            expected.push_back(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
        expected.push_back(module);
        EXPECT_EQ(expected, CStoreClientProbe::Bound(c));
        // A repeated Load returns TRUE yet sets a nonzero last error, so callers must judge
        // success by the result and not by the error.
        EXPECT_TRUE(c.Load());
        EXPECT_EQ(ERROR_FUNCTION_FAILED, c.GetLastError());  // 1627
        EXPECT_EQ(expected, CStoreClientProbe::Bound(c));
        // Binding looks the functions up without calling any of them.
        EXPECT_EQ(0, StoreLog()->calls);
    }
    // The second Load took no reference of its own.
    EXPECT_FALSE(StoreModuleLoaded());
}

TEST_F(StoreClient, UnboundOperationsLoadNothing) {
    CStoreClient absent;
    // Plants ERROR_MOD_NOT_FOUND. Had Call4 or Call5 recorded its own failure as the other
    // operations do, kNotBound would stand there instead.
    EXPECT_FALSE(absent.Load());
    EXPECT_FALSE(absent.Call4(1, 2, 3));
    EXPECT_FALSE(absent.Call5(1, 2, 3));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, absent.GetLastError()) << "an unbound Call4/Call5 keeps the last error";

    // From here a complete module is available but Load is not called on the new client, so an
    // operation that loaded it on demand would be caught by the StoreModuleLoaded check at the
    // end.
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    CStoreClient c;
    // A marker value: it must still be 7 after the failed query, which shows that the output is
    // left untouched.
    DWORD value = 7;
    char buffer[8];
    DWORD size = sizeof buffer;
    // The braced entries run in their listed order while the array is built. The last error
    // checked after the loop is therefore the one left by SetDWORDValue, the last of them.
    struct {
        const char* operation;
        BOOL result;
    } bools[] = {
        {"QueryDWORDValue", c.QueryDWORDValue("d", &value)},
        {"QueryValue", c.QueryValue("d", buffer, &size)},
        {"SetStringValue", c.SetStringValue("s", "text", REG_SZ)},
        {"SetDWORDValue", c.SetDWORDValue("d", 1)},
    };
    for (const auto& b : bools) EXPECT_FALSE(b.result) << b.operation;
    EXPECT_EQ(7u, value);
    EXPECT_EQ(kNotBound, c.GetLastError());
    DWORD chars = sizeof buffer;
    struct {
        const char* operation;
        LONG code;
    } codes[] = {
        {"EnumValue", c.EnumValue(0, buffer, &chars, nullptr, nullptr, nullptr, nullptr)},
        {"EnumKey", c.EnumKey(0, buffer, &chars, nullptr, nullptr, nullptr, nullptr)},
        {"QueryValueEx", c.QueryValueEx("d", nullptr, nullptr, nullptr, nullptr)},
    };
    // These three return a code instead of a BOOL. Unbound, they return 1, while the last error
    // holds kNotBound, so the two values differ.
    for (const auto& code : codes) EXPECT_EQ(1, code.code) << code.operation;
    EXPECT_EQ(kNotBound, c.GetLastError());
    EXPECT_TRUE(c.Close());
    EXPECT_FALSE(StoreModuleLoaded());
}

TEST_F(StoreClient, OpenPassesItsArgumentsAndCreatesOnlyWhenAsked) {
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    CStoreClient c;
    const char* missing = "Missing\\Key";
    EXPECT_FALSE(c.Open(kStoreRootMachine, missing, kStoreRead, FALSE));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.GetLastError()) << "the module's own code";
    EXPECT_EQ(0u, c.GetHandle());
    // The log is there although the open failed: a missing key does not unload the module.
    StoreCallLog* log = StoreLog();
    ASSERT_NE(nullptr, log);
    ASSERT_EQ(std::vector<DWORD>{11}, Ordinals(log));
    std::vector<ULONGLONG> open = Args(log->entries[0]);
    ASSERT_EQ(5u, open.size());
    // This slot is an address chosen inside the client, so the test can only require that it is
    // not null. It is then zeroed to let the rest be compared as one vector.
    EXPECT_NE(0u, open[4]) << "the key's address";
    open[4] = 0;
    EXPECT_EQ((std::vector<ULONGLONG>{kStoreRootMachine, U(missing), 0, kStoreRead, 0}), open);

    // Open fails, create follows with the same parent, subkey and access.
    log->calls = 0;
    const char* subkey = "Software\\Brevik";
    const DWORD access = kStoreRead | kStoreWrite;
    ASSERT_TRUE(c.Open(kStoreRootUser, subkey, access, TRUE));
    ASSERT_EQ((std::vector<DWORD>{11, 3}), Ordinals(log));
    std::vector<ULONGLONG> create = Args(log->entries[1]);
    ASSERT_EQ(9u, create.size());
    EXPECT_NE(0u, create[7]) << "the key's address";
    create[7] = 0;
    EXPECT_EQ((std::vector<ULONGLONG>{kStoreRootUser, U(subkey), 0, 0, 0, access, 0, 0, 0}), create);
    const StoreKey created = c.GetHandle();
    EXPECT_GT(created, 0xFFFFFFFFull) << "the module's handles use all 64 bits";
    EXPECT_TRUE(c.SetDWORDValue("v", 1));
    // Entry 2 follows the open and the create. Its first argument must equal the whole handle; one
    // cut to 32 bits on the way would differ, as the handle is above 0xFFFFFFFF.
    EXPECT_EQ(created, log->entries[2].args[0]);

    // An existing key opens without create; the key held is closed first.
    log->calls = 0;
    ASSERT_TRUE(c.Open(kStoreRootUser, "Software", kStoreRead, FALSE));
    ASSERT_EQ((std::vector<DWORD>{1, 11}), Ordinals(log));
    EXPECT_EQ(created, log->entries[0].args[0]);
    EXPECT_NE(created, c.GetHandle());

    // Both fail on a parent the module does not know: its code stays.
    log->calls = 0;
    // The held key is closed before the new open is tried, so a failed Open also costs the caller
    // the old key and leaves the handle at 0.
    EXPECT_FALSE(c.Open(0x1234, "Key", kStoreRead, TRUE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, c.GetLastError());
    EXPECT_EQ((std::vector<DWORD>{1, 11, 3}), Ordinals(log));
    EXPECT_EQ(0u, c.GetHandle());
}

TEST_F(StoreClient, ValueOperationsPassTheirArguments) {
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    CStoreClient child, c, readOnly;
    // Gives "Store" the one subkey that the EnumKey checks below expect at index 0. It comes
    // before OpenKey, which empties the log, so its calls are not counted.
    ASSERT_TRUE(child.Open(kStoreRootMachine, "Store\\Child", kStoreRead | kStoreWrite, TRUE));
    StoreCallLog* log = OpenKey(c, "Store");
    ASSERT_NE(nullptr, log);
    const StoreKey key = c.GetHandle();

    const char* path = "path";
    const char* text = "C:\\Data";
    ASSERT_TRUE(c.SetStringValue(path, text, REG_EXPAND_SZ));
    // The size includes the terminator: "C:\\Data" is 7 characters, so 8 bytes are passed.
    EXPECT_EQ((std::vector<ULONGLONG>{key, U(path), 0, REG_EXPAND_SZ, U(text), 8}), Args(log->entries[0]));
    char buffer[32] = "";
    DWORD size = sizeof buffer;
    ASSERT_TRUE(c.QueryValue(path, buffer, &size));
    EXPECT_EQ((std::vector<ULONGLONG>{key, U(path), 0, 0, U(buffer), U(&size)}), Args(log->entries[1]));
    EXPECT_STREQ(text, buffer);
    // The size works both ways: 32 bytes of room go in, and the 8 bytes stored come out.
    EXPECT_EQ(8u, size);

    const char* count = "count";
    ASSERT_TRUE(c.SetDWORDValue(count, 0x12345678));
    std::vector<ULONGLONG> set = Args(log->entries[2]);
    ASSERT_EQ(6u, set.size());
    // The number is passed by address with a length of 4. The address is not known to the test, so
    // just its presence is checked.
    EXPECT_NE(0u, set[4]);
    set[4] = 0;
    EXPECT_EQ((std::vector<ULONGLONG>{key, U(count), 0, REG_DWORD, 0, 4}), set);
    DWORD value = 0;
    ASSERT_TRUE(c.QueryDWORDValue(count, &value));
    EXPECT_EQ(0x12345678u, value);
    std::vector<ULONGLONG> query = Args(log->entries[3]);
    ASSERT_EQ(6u, query.size());
    // The caller's value pointer goes straight to the module, but the size pointer is the client's
    // own.
    EXPECT_NE(0u, query[5]);
    query[5] = 0;
    EXPECT_EQ((std::vector<ULONGLONG>{key, U(count), 0, 0, U(&value), 0}), query);
    // Four bytes are offered: a longer value does not fit.
    ASSERT_TRUE(c.SetStringValue("long", "12345678", REG_SZ));
    EXPECT_FALSE(c.QueryDWORDValue("long", &value));
    EXPECT_EQ(ERROR_MORE_DATA, c.GetLastError());
    EXPECT_EQ(0x12345678u, value);

    // What the module would read or write through a null pointer never reaches it.
    const LONG calls = log->calls;
    EXPECT_FALSE(c.SetStringValue(path, nullptr, REG_SZ));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, c.GetLastError());
    EXPECT_FALSE(c.QueryDWORDValue(count, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, c.GetLastError());
    EXPECT_EQ(calls, log->calls);

    // QueryValueEx answers the module's code and keeps none.
    log->calls = 0;
    DWORD type = 0;
    BYTE data[16];
    DWORD dataSize = sizeof data;
    // Leaves ERROR_FILE_NOT_FOUND as the last error, so the successful QueryValueEx next would
    // show if it overwrote it. The SetDWORDValue further down does the reverse, putting
    // ERROR_SUCCESS in place before a failing QueryValueEx.
    EXPECT_FALSE(c.QueryDWORDValue("nothing", &value));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.GetLastError());
    EXPECT_EQ(ERROR_SUCCESS, c.QueryValueEx(count, nullptr, &type, data, &dataSize));
    EXPECT_EQ((std::vector<ULONGLONG>{key, U(count), 0, U(&type), U(data), U(&dataSize)}), Args(log->entries[1]));
    EXPECT_EQ((DWORD)REG_DWORD, type);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.GetLastError());
    ASSERT_TRUE(c.SetDWORDValue(count, 1));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, c.QueryValueEx("nothing", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, c.GetLastError());

    // The enumerations answer the module's code and keep it.
    log->calls = 0;
    char name[32] = "";
    DWORD chars = sizeof name;
    // Sizes are in and out parameters, so they are refilled before reuse; a smaller size left by
    // an earlier call could make the buffer look too short.
    dataSize = sizeof data;
    EXPECT_EQ(ERROR_SUCCESS, c.EnumValue(0, name, &chars, nullptr, &type, data, &dataSize));
    EXPECT_EQ((std::vector<ULONGLONG>{key, 0, U(name), U(&chars), 0, U(&type), U(data), U(&dataSize)}),
              Args(log->entries[0]));
    EXPECT_STREQ(path, name);
    // Index 9 lies beyond the three values set on this key: path, count and long.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, c.EnumValue(9, name, &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, c.GetLastError());
    char className[8];
    DWORD classChars = sizeof className;
    FILETIME written;
    chars = sizeof name;
    EXPECT_EQ(ERROR_SUCCESS, c.EnumKey(0, name, &chars, nullptr, className, &classChars, &written));
    EXPECT_EQ((std::vector<ULONGLONG>{key, 0, U(name), U(&chars), 0, U(className), U(&classChars), U(&written)}),
              Args(log->entries[2]));
    EXPECT_STREQ("Child", name);
    // Success replaces the ERROR_NO_MORE_ITEMS left by the EnumValue call, so the enumerations
    // store their code whether they succeed or fail.
    EXPECT_EQ(ERROR_SUCCESS, c.GetLastError());
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, c.EnumKey(1, name, &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, c.GetLastError());

    // The module's refusal is the caller's answer.
    ASSERT_TRUE(readOnly.Open(kStoreRootMachine, "Store", kStoreRead, FALSE));
    EXPECT_FALSE(readOnly.SetDWORDValue(count, 2));
    EXPECT_EQ(ERROR_ACCESS_DENIED, readOnly.GetLastError());
}

TEST_F(StoreClient, OperationsFourAndFivePassTheirArgumentsThrough) {
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    CStoreClient c;
    StoreCallLog* log = OpenKey(c, "Ops");
    ASSERT_NE(nullptr, log);
    const StoreKey key = c.GetHandle();
    // Fills all 64 bits, so an argument narrowed anywhere on its way to the module would not match
    // the log.
    const ULONG_PTR wide = 0x1122334455667788ull;
    struct Case {
        DWORD ordinal;
        ULONG_PTR a, b, c;
    } cases[] = {{4, 0, 0, 0}, {4, 1, 2, 3}, {5, 1, 2, 3}, {5, wide, 0, wide}, {4, 0, wide, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ordinal);
        log->calls = 0;
        // The expected code is computed from the same arguments outside the client. The BOOL must
        // be true exactly when that code is 0, and the last error must hold the code in both
        // cases.
        const LONG code = k.ordinal == 4 ? StoreOperation4Code(k.a, k.b, k.c) : StoreOperation5Code(k.a, k.b, k.c);
        const BOOL ok = k.ordinal == 4 ? c.Call4(k.a, k.b, k.c) : c.Call5(k.a, k.b, k.c);
        EXPECT_EQ(code == 0, ok != FALSE);
        EXPECT_EQ(code, c.GetLastError());
        ASSERT_EQ(std::vector<DWORD>{k.ordinal}, Ordinals(log));
        // The client puts its key in front: the case {4, 1, 2, 3} must be logged as key, 1, 2, 3.
        EXPECT_EQ((std::vector<ULONGLONG>{key, k.a, k.b, k.c}), Args(log->entries[0]));
    }
}

TEST_F(StoreClient, CloseCallsTheModuleOnceAndDestructionClosesFirst) {
    ASSERT_TRUE(PlaceStoreModule(L"talstore_full"));
    // Created on the heap so that the test can destroy it at a chosen point and then read what the
    // destructor logged.
    auto* c = new CStoreClient;
    StoreCallLog* log = OpenKey(*c, "Close");
    ASSERT_NE(nullptr, log);
    const StoreKey key = c->GetHandle();
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(0u, c->GetHandle());
    EXPECT_EQ(ERROR_SUCCESS, c->GetLastError());
    // The null pointer plants ERROR_INVALID_PARAMETER without a call to the module, so the second
    // Close can be seen to leave both the last error and the log alone.
    EXPECT_FALSE(c->QueryDWORDValue("v", nullptr));
    EXPECT_TRUE(c->Close()) << "nothing to close";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, c->GetLastError()) << "and the last error stays";
    ASSERT_EQ(std::vector<DWORD>{1}, Ordinals(log));
    EXPECT_EQ(std::vector<ULONGLONG>{key}, Args(log->entries[0]));

    // A reference of the test's own keeps the log readable after destruction.
    HMODULE held = LoadLibraryW(SystemModulePath().c_str());
    ASSERT_NE(nullptr, held);
    ASSERT_TRUE(c->Open(kStoreRootMachine, "Close", kStoreRead, FALSE));
    const StoreKey reopened = c->GetHandle();
    log->calls = 0;
    delete c;
    // The destructor must close the key while the module is still loaded, since the close function
    // lives in it. One logged call with the reopened handle shows that it did.
    ASSERT_EQ(std::vector<DWORD>{1}, Ordinals(log));
    EXPECT_EQ(std::vector<ULONGLONG>{reopened}, Args(log->entries[0]));
    FreeLibrary(held);
    // With the test's own reference gone, the module unloads only if the client's destructor gave
    // up its reference too.
    EXPECT_FALSE(StoreModuleLoaded());
}

} // namespace
