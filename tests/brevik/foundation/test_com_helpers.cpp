// COM helpers: the apartment scope by mode, seen from COM itself on fresh
// threads; the global interface table holder; the property helpers'
// conversions, copies and caught failures.
#include <gtest/gtest.h>
#include "dvComHelpers.h"
#include "dvPropertyHelper.h"
#include "threads.h"
#include "trace_witness.h"
#include <string.h>

namespace {

using dvLib::CCoInitialize;
using dvLib::CGlobalInterfaceTable;
using dvLib::CPropertyHelper;
using testing_support::TraceWitness;
using testing_threads::Thread;

// The cast is needed because a hex literal with its top bit set is unsigned, while HRESULT is
// signed.
const HRESULT kNotInitialized = (HRESULT)0x800401F0;  // CO_E_NOTINITIALIZED
const HRESULT kChangedMode = (HRESULT)0x80010106;     // RPC_E_CHANGED_MODE

// The calling thread's apartment as COM reports it: 1 MTA, 0 STA (the
// process's first STA reports itself as the main one), or the failure
// (CO_E_NOTINITIALIZED) when none. Only meaningful while no other thread
// holds the MTA, which these tests keep to.
HRESULT Apartment() {
    // One return value can carry both kinds of answer because apartment types are zero or positive
    // and failed HRESULTs are negative. COM wants both out pointers, though only the type is used
    // here.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    HRESULT hr = CoGetApartmentType(&type, &qualifier);
    if (FAILED(hr)) return hr;
    // Folding the main STA into APTTYPE_STA lets a case expect 0 whether or not its thread made
    // the process's first STA.
    return type == APTTYPE_MAINSTA ? (HRESULT)APTTYPE_STA : (HRESULT)type;
}

// Runs body on a thread of its own, so that each case starts without COM.
void OnFreshThread(const std::function<void()>& body) { Thread t(body); }

TEST(CoInitialize, ModesAsComSeesThem) {
    struct Case {
        LONG mode;
        HRESULT result;
        // What Apartment() must report while the object is alive. ModeNone shows why it is checked
        // apart from result: the call returns S_OK, yet the thread still has no COM.
        HRESULT apartment;
    } const cases[] = {
        {CCoInitialize::ModeDefault, S_OK, APTTYPE_MTA},
        {CCoInitialize::ModeMultiThreaded, S_OK, APTTYPE_MTA},
        {CCoInitialize::ModeApartmentThreaded, S_OK, APTTYPE_STA},
        {CCoInitialize::ModeNone, S_OK, kNotInitialized},
        {7, E_FAIL, kNotInitialized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        OnFreshThread([&] {
            {
                CCoInitialize scope;
                EXPECT_EQ(c.result, scope.Initialize(c.mode));
                EXPECT_EQ(c.apartment, Apartment());
            }
            // The inner block has ended, so the destructor has already run on this same thread.
            // For ModeNone and mode 7 this checks that nothing changed.
            EXPECT_EQ(kNotInitialized, Apartment());
        });
    }
}

TEST(CoInitialize, ModeConstructorThrowsTheFailure) {
    OnFreshThread([] {
        // Starts as S_OK so that a constructor that did not throw would fail the check below.
        HRESULT caught = S_OK;
        try {
            CCoInitialize scope(7);
        } catch (const _com_error& e) {
            caught = e.Error();
        }
        EXPECT_EQ(E_FAIL, caught);

        CCoInitialize mta(CCoInitialize::ModeMultiThreaded);
        // Reset, or the E_FAIL of the first attempt would still be here if the second did not
        // throw.
        caught = S_OK;
        try {
            CCoInitialize sta(CCoInitialize::ModeApartmentThreaded);
        } catch (const _com_error& e) {
            caught = e.Error();
        }
        EXPECT_EQ(kChangedMode, caught);
        // The failed one is never balanced: the thread keeps its MTA.
        EXPECT_EQ(APTTYPE_MTA, Apartment());
    });
}

// COM counts initializations per thread, and the test follows that count: outer makes it 1, inner
// makes it 2 with S_FALSE, other fails and adds nothing, the end of the block takes it back to 1,
// and deleting outer brings it to 0.
TEST(CoInitialize, EachObjectBalancesItsOwnInitialization) {
    OnFreshThread([] {
        // On the heap so that its destructor can run before the last check.
        auto* outer = new CCoInitialize;
        EXPECT_EQ(S_OK, outer->Initialize(CCoInitialize::ModeApartmentThreaded));
        {
            CCoInitialize inner;
            EXPECT_EQ(S_FALSE, inner.Initialize(CCoInitialize::ModeApartmentThreaded));
            // A different model fails and leaves the object with nothing to undo.
            CCoInitialize other;
            EXPECT_EQ(kChangedMode, other.Initialize(CCoInitialize::ModeMultiThreaded));
        }
        // Had other called CoUninitialize as well as inner, the count would be 0 here and the
        // apartment gone.
        EXPECT_EQ(APTTYPE_STA, Apartment());
        delete outer;
        EXPECT_EQ(kNotInitialized, Apartment());
    });
}

// The thread's count reaches 2, but the object undoes a single initialization when it ends. One is
// left, so the STA outlives the scope until the test calls CoUninitialize itself.
TEST(CoInitialize, SecondInitializeOnOneObjectLeavesTheFirstUnbalanced) {
    OnFreshThread([] {
        {
            CCoInitialize scope;
            EXPECT_EQ(S_OK, scope.Initialize(CCoInitialize::ModeApartmentThreaded));
            EXPECT_EQ(S_FALSE, scope.Initialize(CCoInitialize::ModeApartmentThreaded));
        }
        EXPECT_EQ(APTTYPE_STA, Apartment());
        CoUninitialize();  // the test balances the first
        EXPECT_EQ(kNotInitialized, Apartment());
    });
}

TEST(CoInitialize, UninitializeFromAnotherThreadChangesNothing) {
    OnFreshThread([] {
        TraceWitness witness;
        CCoInitialize scope;
        ASSERT_EQ(S_OK, scope.Initialize(CCoInitialize::ModeApartmentThreaded));
        // The checks after this line need the other thread to have finished its call. The refusal
        // shows as one traced error, and the STA of the owning thread stays.
        OnFreshThread([&] { scope.Uninitialize(); });
        EXPECT_EQ(1u, witness.Errors());
        EXPECT_EQ(APTTYPE_STA, Apartment());
        // The refused call must not have used up the object's duty: on its own thread it can still
        // undo the initialization.
        scope.Uninitialize();
        EXPECT_EQ(kNotInitialized, Apartment());
        scope.Uninitialize();  // mode 3 now: nothing more to undo
        EXPECT_EQ(kNotInitialized, Apartment());
    });
}

// A COM object to put in the table.
class Probe : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        // Interfaces other than IUnknown are refused with a null out pointer, as COM requires. A
        // successful query adds a reference that the caller must release.
        if (!IsEqualIID(iid, IID_IUnknown)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&refs); }
    // Reaching zero deletes nothing, because the test keeps the object on its stack.
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)InterlockedDecrement(&refs); }
    // Starts at 1 for the test's own reference, so a return to 1 shows that the table and the
    // fetched pointer gave back theirs.
    LONG refs = 1;
};

TEST(GlobalInterfaceTable, CreateRegisterFetchRevoke) {
    OnFreshThread([] {
        CGlobalInterfaceTable table;
        EXPECT_EQ(E_FAIL, table.RevokeInterfaceFromGlobal(1));
        // The thread has no COM yet, so the table cannot be created, and the holder must stay
        // empty after the failure.
        EXPECT_EQ(kNotInitialized, table.Create());
        EXPECT_EQ(nullptr, table.GetTable());

        CCoInitialize com(CCoInitialize::ModeMultiThreaded);
        ASSERT_EQ(S_OK, table.Create());
        ASSERT_NE(nullptr, table.GetTable());
        Probe probe;
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, table.GetTable()->RegisterInterfaceInGlobal(&probe, IID_IUnknown, &cookie));
        IUnknown* fetched = nullptr;
        ASSERT_EQ(S_OK, table.GetTable()->GetInterfaceFromGlobal(cookie, IID_IUnknown, (void**)&fetched));
        // Registered and fetched in the same apartment, so the pointer comes back as the object
        // itself and not as a proxy.
        EXPECT_EQ(&probe, fetched);
        fetched->Release();
        EXPECT_EQ(S_OK, table.RevokeInterfaceFromGlobal(cookie));
        EXPECT_EQ(E_INVALIDARG, table.RevokeInterfaceFromGlobal(cookie));
        EXPECT_EQ(1, probe.refs);

        ASSERT_EQ(S_OK, table.Create());  // again: the first reference goes back
        // The holder is declared before com and so is destroyed after it. Releasing here means it
        // holds no reference once COM is shut down on the thread.
        table.Release();
        EXPECT_EQ(nullptr, table.GetTable());
        EXPECT_EQ(E_FAIL, table.RevokeInterfaceFromGlobal(cookie));
    });
}

TEST(PropertyHelper, ScalarsAndBooleans) {
    LONG l = 0;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(LONG(-7), &l));
    EXPECT_EQ(-7, l);
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(l, LONG(42)));
    EXPECT_EQ(42, l);
    double d = 0;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(2.5, &d));
    EXPECT_EQ(2.5, d);
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(d, -0.25));
    EXPECT_EQ(-0.25, d);
    void* p = nullptr;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty((void*)&l, &p));
    EXPECT_EQ(&l, p);
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(p, (void*)&d));
    EXPECT_EQ(&d, p);
    // SHORT and VARIANT_BOOL are the same type, so the out pointer cannot tell a number from a
    // boolean. The property's own type decides: a SHORT of -300 is copied as it is, while a BOOL
    // of 5 below becomes VARIANT_TRUE, which is -1.
    SHORT s = 0;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(SHORT(-300), &s));
    EXPECT_EQ(-300, s);
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(s, SHORT(5)));
    EXPECT_EQ(5, s);

    struct Case {
        BOOL member;
        VARIANT_BOOL got;
    } const gets[] = {{5, VARIANT_TRUE}, {1, VARIANT_TRUE}, {-1, VARIANT_TRUE}, {0, VARIANT_FALSE}};
    for (const Case& c : gets) {
        // 3 is neither VARIANT_TRUE nor VARIANT_FALSE, so an out value left unwritten would show.
        VARIANT_BOOL vb = 3;
        EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(c.member, &vb));
        EXPECT_EQ(c.got, vb) << c.member;
    }
    for (VARIANT_BOOL in : {VARIANT_BOOL(-1), VARIANT_BOOL(1), VARIANT_BOOL(0)}) {
        BOOL member = 9;
        // Starts as the opposite of the expected value, so the put has to change it. For an input
        // of 1, which is not VARIANT_TRUE but still counts as true, flag goes from false to true
        // and member from 9 to TRUE.
        bool flag = !in;
        EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(member, in));
        EXPECT_EQ(in ? TRUE : FALSE, member) << in;
        EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(flag, in));
        EXPECT_EQ(in != 0, flag) << in;
    }
    VARIANT_BOOL vb = 3;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(true, &vb));
    EXPECT_EQ(VARIANT_TRUE, vb);
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(false, &vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
}

TEST(PropertyHelper, NullOutPointersGiveEPointer) {
    // The casts give each null a pointee type, which a bare nullptr would lack, so that each call
    // reaches the form for that type.
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(LONG(1), (LONG*)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(1.0, (double*)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty((void*)nullptr, (void**)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(TRUE, (VARIANT_BOOL*)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(SHORT(1), (SHORT*)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(true, (VARIANT_BOOL*)nullptr));
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(_bstr_t(L"x"), (BSTR*)nullptr));
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(E_POINTER, CPropertyHelper::GetProperty(v, (VARIANT*)nullptr));
}

TEST(PropertyHelper, BstrGetCopiesTheWholeByteLength) {
    // "a", NUL, "b" and one byte more: an embedded NUL and an odd byte length.
    const char bytes[] = {'a', 0, 0, 0, 'b', 0, 'z'};
    // With false the _bstr_t takes over the allocated string instead of copying it, and frees it
    // at the end.
    _bstr_t member(SysAllocStringByteLen(bytes, sizeof bytes), false);
    // A non-null start value, so that the null expected for an empty string below must really be
    // written.
    BSTR out = (BSTR)1;
    ASSERT_EQ(S_OK, CPropertyHelper::GetProperty(member, &out));
    ASSERT_NE(nullptr, out);
    // The caller frees what it gets, so it must be a separate allocation from the member's string.
    EXPECT_NE(static_cast<const wchar_t*>(member), out);
    // The length is 7 bytes. A copy that stopped at the first NUL would hold 2, and one counted in
    // whole characters would hold 6 and lose the 'z'.
    EXPECT_EQ(sizeof bytes, SysStringByteLen(out));
    EXPECT_EQ(0, memcmp(bytes, out, sizeof bytes));
    SysFreeString(out);

    _bstr_t empty;
    out = (BSTR)1;
    EXPECT_EQ(S_OK, CPropertyHelper::GetProperty(empty, &out));
    EXPECT_EQ(nullptr, out);
}

TEST(PropertyHelper, BstrPutCopiesKeepsItsOwnAndEmptiesOnNull) {
    _bstr_t member;
    wchar_t text[] = L"hello";
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(member, text));
    EXPECT_STREQ(L"hello", static_cast<const wchar_t*>(member));
    EXPECT_NE(text, static_cast<const wchar_t*>(member));

    // This is the member's own buffer. Freeing the old string before copying the new one would
    // read freed memory, so the put has to notice the case; the unchanged pointer shows that it
    // kept the buffer.
    BSTR held = const_cast<BSTR>(static_cast<const wchar_t*>(member));
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(member, held));
    EXPECT_EQ(held, static_cast<const wchar_t*>(member));
    EXPECT_STREQ(L"hello", held);

    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(member, nullptr));
    EXPECT_EQ(nullptr, static_cast<const wchar_t*>(member));
}

TEST(PropertyHelper, VariantCopiesResolveReferences) {
    LONG target = 77;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    // The reference owns nothing, so ref needs no VariantClear.
    ref.plVal = &target;

    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(L"old");  // cleared before the copy
    ASSERT_EQ(S_OK, CPropertyHelper::GetProperty(ref, &out));
    EXPECT_EQ(VT_I4, out.vt);
    EXPECT_EQ(77, out.lVal);

    VARIANT member;
    VariantInit(&member);
    ASSERT_EQ(S_OK, CPropertyHelper::PutProperty(member, ref));
    EXPECT_EQ(VT_I4, member.vt);
    // Changed after the put: a member still holding the reference would now give 5.
    target = 5;
    EXPECT_EQ(77, member.lVal);  // a value, not the reference
}

TEST(PropertyHelper, FailedVariantCopiesReturnTheCaughtResult) {
    TraceWitness witness;
    VARIANT bad;
    VariantInit(&bad);
    // A type that the copy refuses, which drives both helpers into their failure path.
    bad.vt = 0x7FF;

    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(DISP_E_BADVARTYPE, CPropertyHelper::GetProperty(bad, &out));
    // The caller gets an empty VARIANT that it can clear or reuse.
    EXPECT_EQ(VT_EMPTY, out.vt);

    // The member keeps its value when the new one cannot be copied.
    VARIANT member;
    VariantInit(&member);
    member.vt = VT_BSTR;
    member.bstrVal = SysAllocString(L"kept");
    EXPECT_EQ(DISP_E_BADVARTYPE, CPropertyHelper::PutProperty(member, bad));
    ASSERT_EQ(VT_BSTR, member.vt);
    EXPECT_STREQ(L"kept", member.bstrVal);

    const std::vector<std::wstring> caught = witness.CaughtExceptions();
    // One entry for the failed get and one for the failed put: each failure was raised as a
    // _com_error and turned into the returned HRESULT before it could leave the helper.
    EXPECT_EQ((std::vector<std::wstring>{L"_com_error", L"_com_error"}), caught);

    // Put into itself: the value survives.
    EXPECT_EQ(S_OK, CPropertyHelper::PutProperty(member, member));
    // Clearing the member before copying would destroy the source too, since both arguments are
    // the same VARIANT.
    ASSERT_EQ(VT_BSTR, member.vt);
    EXPECT_STREQ(L"kept", member.bstrVal);
    VariantClear(&member);
}

} // namespace
