// The VARIANT array wrappers: which VARIANTs count as their arrays, element
// access and growth, locks released before clearing, copies by value, moves
// of ownership, refusals that leave the wrapper as it was, and the wrapper
// worked on never lost to an operation on itself.
#include <gtest/gtest.h>
#include "dvVariantArray.h"
#include "trace_witness.h"
#include <string.h>

namespace {

using dvLib::CVariantArray;
using dvLib::CVariantByteArray;
using testing_support::TraceWitness;

// A VARIANT that owns a SAFEARRAY made by the system, not by the wrappers.
struct OwnedVariant {
    OwnedVariant() { VariantInit(&v); }
    // Both bounds are the same, and SafeArrayCreate reads as many of them as dims says, so dims
    // may be 1 or 2. If creation fails the VARIANT stays VT_EMPTY, and the destructor has nothing
    // to free.
    OwnedVariant(VARTYPE element, UINT dims, LONG lowerBound, ULONG count) {
        VariantInit(&v);
        SAFEARRAYBOUND bounds[2] = {{count, lowerBound}, {count, lowerBound}};
        SAFEARRAY* sa = SafeArrayCreate(element, dims, bounds);
        if (!sa) return;
        v.vt = VT_ARRAY | element;
        v.parray = sa;
    }
    ~OwnedVariant() { VariantClear(&v); }
    // A copy would hold the same SAFEARRAY pointer, and two destructors would then destroy one
    // array.
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
    VARIANT v;
};

VARIANT I4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The result only points at target and owns nothing, so target must outlive it and no VariantClear
// is needed for it.
VARIANT RefTo(VARIANT* target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = target;
    return v;
}

// The elements of a wrapper's array as VT_I4 values (-1 for any other type).
std::vector<LONG> Values(CVariantArray& a) {
    std::vector<LONG> out;
    for (DWORD i = 0; i < a.GetCount(); ++i) {
        VARIANT e;
        VariantInit(&e);
        EXPECT_TRUE(a.GetElement((LONG)i, &e));
        // The gaps left by a growing put are VT_EMPTY and therefore show up as -1 in the expected
        // lists.
        out.push_back(e.vt == VT_I4 ? e.lVal : -1);
        VariantClear(&e);
    }
    return out;
}

// The ASSERT macros need a void function, and on failure they leave only Fill: the calling test
// goes on and fails at its own checks.
void Fill(CVariantArray& a, std::initializer_list<LONG> values) {
    ASSERT_TRUE(a.Create(0));
    for (LONG value : values) {
        VARIANT e = I4(value);
        ASSERT_TRUE(a.Add(e));
    }
}

// One table drives both classes. A VARIANT counts when, after following references, it holds a
// one-dimensional array with lower bound 0 and the class's own element type; each row states the
// answer for both wrappers.
TEST(VariantArray, ValidityAsEachClassSeesIt) {
    OwnedVariant variants(VT_VARIANT, 1, 0, 3), bytes(VT_UI1, 1, 0, 4);
    OwnedVariant lowerBoundOne(VT_VARIANT, 1, 1, 3), byteLowerBoundOne(VT_UI1, 1, 1, 3);
    OwnedVariant twoDims(VT_VARIANT, 2, 0, 2), byteTwoDims(VT_UI1, 2, 0, 2);
    OwnedVariant unknowns(VT_UNKNOWN, 1, 0, 2), dwords(VT_UI4, 1, 0, 2);
    VARIANT empty;
    VariantInit(&empty);
    VARIANT variantsByRef;
    VariantInit(&variantsByRef);
    variantsByRef.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
    // This is the other form of reference: it points at the parray field inside variants.v, so
    // both VARIANTs lead to one SAFEARRAY, which variants alone frees.
    variantsByRef.pparray = &variants.v.parray;
    VARIANT nullArray;
    VariantInit(&nullArray);
    nullArray.vt = VT_ARRAY | VT_UI1;
    VARIANT oneLink = RefTo(&variants.v), twoLinks = RefTo(&oneLink), byteLink = RefTo(&bytes.v);
    VARIANT nullLink = RefTo(nullptr);
    VARIANT loop;
    loop = RefTo(&loop);  // must end, not hang
    // pairB stores only the address of pairA, so it can be made before pairA has a value. The next
    // line closes a cycle of two, which a check for a VARIANT that points at itself would not
    // notice.
    VARIANT pairA, pairB = RefTo(&pairA);
    pairA = RefTo(&pairB);

    struct Case {
        const char* name;
        const VARIANT* v;
        bool variantArray;
        bool byteArray;
    } const cases[] = {
        {"empty", &empty, false, false},
        {"array of VARIANT", &variants.v, true, false},
        {"array of bytes", &bytes.v, false, true},
        {"lower bound 1", &lowerBoundOne.v, false, false},
        {"bytes, lower bound 1", &byteLowerBoundOne.v, false, false},
        {"two dimensions", &twoDims.v, false, false},
        {"bytes, two dimensions", &byteTwoDims.v, false, false},
        {"array of IUnknown", &unknowns.v, false, false},
        {"array of UI4", &dwords.v, false, false},
        {"array by reference", &variantsByRef, true, false},
        {"null array", &nullArray, false, false},
        {"one link", &oneLink, true, false},
        {"two links", &twoLinks, true, false},
        {"link to bytes", &byteLink, false, true},
        {"null link", &nullLink, false, false},
        {"link to itself", &loop, false, false},
        {"two links to each other", &pairA, false, false},
        {"null pointer", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT* mutableV = const_cast<VARIANT*>(c.v);
        // The const and non-const overloads are called separately because they must give the same
        // answer.
        EXPECT_EQ(c.variantArray, CVariantArray::IsValid(c.v));
        EXPECT_EQ(c.variantArray, CVariantArray::IsValid(mutableV));
        EXPECT_EQ(c.byteArray, CVariantByteArray::IsValid(c.v));
        EXPECT_EQ(c.byteArray, CVariantByteArray::IsValid(mutableV));
        CVariantArray a;
        // Copy must accept exactly what IsValid accepts. The wrappers are new for each row, so
        // after a refused copy they are still empty and report themselves invalid.
        EXPECT_EQ(c.variantArray, a.Copy(c.v));
        EXPECT_EQ(c.variantArray, a.IsValid());
        CVariantByteArray b;
        EXPECT_EQ(c.byteArray, b.Copy(c.v));
        EXPECT_EQ(c.byteArray, b.IsValid());
    }

    // Resolving follows twoLinks to oneLink to variants.v and returns the address of that last
    // VARIANT. GetSafeArray hands out the very array found there, not a copy, for either form of
    // reference.
    EXPECT_EQ(&variants.v, CVariantArray::ResolveByRef(&twoLinks));
    EXPECT_EQ(variants.v.parray, CVariantArray::GetSafeArray(&oneLink));
    EXPECT_EQ(variants.v.parray, CVariantArray::GetSafeArray(&variantsByRef));
    EXPECT_EQ(nullptr, CVariantArray::ResolveByRef(&loop));
    EXPECT_EQ(nullptr, CVariantArray::GetSafeArray(&empty));
    // The witness is created only now so that its count of one belongs to the null pointer call
    // and not to the refusals above.
    TraceWitness witness;
    EXPECT_EQ(nullptr, CVariantArray::ResolveByRef((VARIANT*)nullptr));
    EXPECT_EQ(1u, witness.Errors());
}

TEST(VariantArray, ClearReleasesEveryLockFirst) {
    CVariantArray a;
    ASSERT_TRUE(a.Create(2));
    // The system refuses to destroy a SAFEARRAY whose lock count is not zero. Three locks show
    // that Clear undoes all of them, not just one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Lock());
    EXPECT_EQ(S_OK, a.Clear());
    EXPECT_EQ(VT_EMPTY, a.GetVariantPtr()->vt);
    EXPECT_FALSE(a.Lock());

    CVariantByteArray b;
    ASSERT_TRUE(b.CreateVector(8));
    // AccessData also raises the lock count on each call, so the byte wrapper has the same three
    // locks to release before it can clear.
    for (int i = 0; i < 3; ++i) ASSERT_NE(nullptr, b.AccessData());
    EXPECT_EQ(S_OK, b.Clear());

    // A wrapper destroyed while locked frees its array all the same.
    CVariantArray* locked = new CVariantArray;
    ASSERT_TRUE(locked->Create(1));
    ASSERT_TRUE(locked->Lock());
    delete locked;
}

TEST(VariantArray, ElementsGrowOnPutAndStayInRangeOnGet) {
    CVariantArray a;
    Fill(a, {10, 11});
    VARIANT seven = I4(7);
    // Putting at index 5 of a two-element array grows it to six. Indexes 2 to 4 are never written
    // and stay VT_EMPTY, which Values reports as -1.
    ASSERT_TRUE(a.PutElement(5, seven));
    ASSERT_EQ(6u, a.GetCount());
    EXPECT_EQ((std::vector<LONG>{10, 11, -1, -1, -1, 7}), Values(a));

    VARIANT out;
    VariantInit(&out);
    ASSERT_TRUE(a.GetElement(2, out));
    EXPECT_EQ(VT_EMPTY, out.vt);
    // A recognisable value goes in before the refused reads: 6 is the first index past the end and
    // -1 is below the start, and neither may touch the output.
    out = I4(42);
    EXPECT_FALSE(a.GetElement(6, &out));
    EXPECT_FALSE(a.GetElement(-1, &out));
    EXPECT_EQ(VT_I4, out.vt);
    EXPECT_EQ(42, out.lVal);

    VARIANT* in = a.PtrOfIndex(1);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(11, in->lVal);
    EXPECT_EQ(nullptr, a.PtrOfIndex(6));

    // Shrinking to one element keeps the first and drops the rest. The refused calls after it,
    // with negative sizes or indexes and null pointers, must leave that single 10 in place.
    ASSERT_TRUE(a.Redim(1));
    EXPECT_EQ((std::vector<LONG>{10}), Values(a));
    EXPECT_FALSE(a.Redim(-1));
    EXPECT_FALSE(a.PutElement(-1, seven));
    EXPECT_FALSE(a.PutElement(0, (const VARIANT*)nullptr));
    EXPECT_FALSE(a.GetElement(0, (VARIANT*)nullptr));
    EXPECT_EQ((std::vector<LONG>{10}), Values(a));

    // Element operations need an array: an empty wrapper refuses them.
    CVariantArray none;
    // Add does not create an array on demand: Create, Copy or Attach has to come first, as Fill
    // does with Create(0).
    EXPECT_FALSE(none.Add(seven));
    EXPECT_EQ(0u, none.GetCount());
    EXPECT_EQ(nullptr, none.PtrOfIndex(0));
}

TEST(VariantArray, ByReferenceSourcesAreCopiedByValue) {
    CVariantArray original;
    Fill(original, {1, 2, 3});
    VARIANT ref = RefTo(original.GetVariantPtr());

    CVariantArray copy;
    ASSERT_TRUE(copy.Copy(ref));
    // The copy's type has lost VT_BYREF and its array pointer differs from the original's, so the
    // write of 9 below cannot reach it and it still reads 1, 2, 3.
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, copy.GetVariantPtr()->vt);
    EXPECT_NE(original.GetVariantPtr()->parray, copy.GetVariantPtr()->parray);
    VARIANT nine = I4(9);
    ASSERT_TRUE(original.PutElement(0, nine));
    EXPECT_EQ((std::vector<LONG>{1, 2, 3}), Values(copy));

    // These two are made after the write, so they start with 9. The constructor takes the
    // reference and the assignment takes the wrapper, and both must duplicate the array.
    CVariantArray constructed(ref), assigned;
    assigned = original;
    EXPECT_EQ((std::vector<LONG>{9, 2, 3}), Values(constructed));
    EXPECT_EQ((std::vector<LONG>{9, 2, 3}), Values(assigned));
    CVariantArray copied(assigned);
    // Changing the source after the copy shows that the copy constructor did not share the array
    // either.
    ASSERT_TRUE(assigned.PutElement(1, nine));
    EXPECT_EQ((std::vector<LONG>{9, 2, 3}), Values(copied));

    OwnedVariant bytes(VT_UI1, 1, 0, 3);
    VARIANT byteRef;
    VariantInit(&byteRef);
    byteRef.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    byteRef.pparray = &bytes.v.parray;
    CVariantByteArray b;
    ASSERT_TRUE(b.Copy(&byteRef));
    EXPECT_EQ(VT_ARRAY | VT_UI1, b.GetVariantPtr()->vt);
    EXPECT_NE(bytes.v.parray, b.GetVariantPtr()->parray);
    EXPECT_EQ(3u, b.GetCount());
}

// The same SAFEARRAY pointer is followed from source to a, to other and to out. Each step must
// empty the giver, or two owners would destroy one array.
TEST(VariantArray, AttachAndDetachMoveOwnership) {
    OwnedVariant source(VT_VARIANT, 1, 0, 4);
    SAFEARRAY* sa = source.v.parray;
    CVariantArray a;
    ASSERT_TRUE(a.Attach(source.v));
    EXPECT_EQ(VT_EMPTY, source.v.vt);
    EXPECT_EQ(sa, a.GetVariantPtr()->parray);

    CVariantArray other;
    ASSERT_TRUE(other.Attach(a));
    EXPECT_EQ(VT_EMPTY, a.GetVariantPtr()->vt);
    EXPECT_EQ(sa, other.GetVariantPtr()->parray);

    VARIANT out;
    VariantInit(&out);
    // The output already owns a string when Detach is called, so it must be released before the
    // array's type and pointer overwrite it.
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(L"cleared first");
    ASSERT_TRUE(other.Detach(out));
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, out.vt);
    EXPECT_EQ(sa, out.parray);
    EXPECT_EQ(VT_EMPTY, other.GetVariantPtr()->vt);
    EXPECT_FALSE(other.Detach((VARIANT*)nullptr));
    // After Detach the array belongs to out, and no wrapper will free it any more.
    VariantClear(&out);

    // A source of the wrong kind is refused and keeps what it has.
    OwnedVariant bytes(VT_UI1, 1, 0, 2);
    EXPECT_FALSE(a.Attach(bytes.v));
    EXPECT_EQ(VT_ARRAY | VT_UI1, bytes.v.vt);
}

// An operation that clears its target before reading the source would destroy the data here, since
// both are the same VARIANT. The source is given directly, through a reference that resolves to
// it, and as the wrapper itself; each call must succeed and change nothing.
TEST(VariantArray, OperationsOnTheVariantWorkedOnKeepIt) {
    CVariantArray a;
    Fill(a, {4, 5});
    VARIANT* self = a.GetVariantPtr();
    VARIANT ref = RefTo(self);
    EXPECT_TRUE(a.Copy(self));
    EXPECT_TRUE(a.Copy(ref));
    EXPECT_TRUE(a.Attach(*self));
    EXPECT_TRUE(a.Attach(&ref));
    EXPECT_TRUE(a.Detach(*self));
    EXPECT_TRUE(a.SetVariantPtr(self));
    a = *self;
    a = a;
    EXPECT_EQ((std::vector<LONG>{4, 5}), Values(a));

    // Another wrapper working on the same VARIANT.
    CVariantArray view;
    // Comparing wrapper addresses is not enough to detect this case: view and a are different
    // objects that work on one VARIANT.
    ASSERT_TRUE(view.SetVariantPtr(self));
    EXPECT_TRUE(view.Copy(a));
    EXPECT_TRUE(a.Attach(view));
    EXPECT_EQ((std::vector<LONG>{4, 5}), Values(a));
    // This sends view back to its own inline VARIANT, leaving a as the only wrapper on the array.
    view.ResetVariantPtr();

    CVariantByteArray b;
    const BYTE bytes[] = {1, 2, 3};
    ASSERT_TRUE(b.SetBytes(bytes, 3));
    EXPECT_TRUE(b.Copy(b.GetVariantPtr()));
    EXPECT_TRUE(b.Attach(b.GetVariantPtr()));
    EXPECT_EQ(3u, b.GetCount());
}

TEST(VariantArray, CallerVariantIsWorkedOnAndLeftAlone) {
    OwnedVariant caller(VT_VARIANT, 1, 0, 2);
    SAFEARRAY* sa = caller.v.parray;
    {
        // The inner scope ends the wrapper's life before the checks below, which therefore also
        // prove that its destructor did not clear the caller's VARIANT.
        CVariantArray a;
        ASSERT_TRUE(a.Create(5));
        ASSERT_TRUE(a.SetVariantPtr(caller.v));  // clears the inline array
        EXPECT_EQ(&caller.v, a.GetVariantPtr());
        EXPECT_EQ(2u, a.GetCount());
        VARIANT one = I4(1);
        // The array grows from 2 to 3 elements in place: the descriptor pointer saved in sa stays
        // valid and shows the new count afterwards.
        ASSERT_TRUE(a.Add(one));
        EXPECT_FALSE(a.SetVariantPtr((VARIANT*)nullptr));
        EXPECT_EQ(&caller.v, a.GetVariantPtr());
    }
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, caller.v.vt);
    EXPECT_EQ(sa, caller.v.parray);
    EXPECT_EQ(3u, sa->rgsabound[0].cElements);

    CVariantArray b;
    ASSERT_TRUE(b.SetVariantPtr(caller.v));
    // Resetting returns the inline VARIANT, which is empty because b never had an array of its
    // own, and the caller's array is left untouched.
    VARIANT* inlineVariant = b.ResetVariantPtr();
    EXPECT_NE(&caller.v, inlineVariant);
    EXPECT_EQ(VT_EMPTY, inlineVariant->vt);
    EXPECT_EQ(sa, caller.v.parray);
}

TEST(VariantArray, RefusalsLeaveTheWrapperAsItWas) {
    TraceWitness witness;
    CVariantArray a;
    Fill(a, {8});
    OwnedVariant bytes(VT_UI1, 1, 0, 2);
    CVariantByteArray b;
    const BYTE data[] = {9, 8, 7, 6};
    ASSERT_TRUE(b.SetBytes(data, 4));
    // Forget whatever the setup traced, so that the count at the end covers only the refused
    // calls.
    witness.Clear();

    EXPECT_FALSE(a.Copy(bytes.v));
    EXPECT_FALSE(a.Create(-1));
    // Assignment has no result to check, so its refusal shows only in the unchanged 8 below and in
    // the traced error.
    a = bytes.v;
    EXPECT_EQ((std::vector<LONG>{8}), Values(a));

    BYTE out[4] = {0, 0, 0, 0};
    // Room for 3 bytes is too little for 4, and the call must write nothing rather than a part:
    // out[0] stays 0 although data starts with 9.
    EXPECT_FALSE(b.GetBytes(out, 3));
    EXPECT_EQ(0, out[0]);
    EXPECT_FALSE(b.GetBytes(nullptr, 4));
    EXPECT_FALSE(b.GetBytes(out, 0));
    EXPECT_FALSE(b.CreateVector(0));
    EXPECT_FALSE(b.SetBytes(nullptr, 4));
    EXPECT_FALSE(b.SetBytes(data, 0));
    EXPECT_FALSE(b.Copy(a.GetVariantPtr()));
    EXPECT_EQ(4u, b.GetCount());
    // Three calls on a and seven on b are refused, and each must trace at least one error.
    EXPECT_GE(witness.Errors(), 10u);

    ASSERT_TRUE(b.GetBytes(out, 4));
    EXPECT_EQ(0, memcmp(data, out, 4));
}

TEST(VariantByteArray, BytesInAndOut) {
    // The zero in the middle would cut the data short if it were handled as text.
    const BYTE data[] = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};
    CVariantByteArray b;
    ASSERT_TRUE(b.SetBytes(data, sizeof data));
    EXPECT_EQ(VT_ARRAY | VT_UI1, b.GetVariantPtr()->vt);
    EXPECT_EQ(5u, b.GetCount());
    BYTE* p = b.AccessData();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, memcmp(data, p, sizeof data));
    // The pointer leads into the array itself, so this write appears in the GetBytes result below.
    // UnaccessData then gives back the lock that AccessData took.
    p[0] = 0x11;
    EXPECT_TRUE(b.UnaccessData());
    BYTE out[8] = {};
    // The size is the buffer's capacity, not the number of bytes wanted: 5 of the 8 bytes are
    // filled and out[5] keeps its zero.
    ASSERT_TRUE(b.GetBytes(out, sizeof out));
    EXPECT_EQ(0x11, out[0]);
    EXPECT_EQ(0xEF, out[4]);
    EXPECT_EQ(0, out[5]);

    CVariantByteArray copy(b);
    VARIANT held = copy.GetVariant();
    EXPECT_EQ(VT_ARRAY | VT_UI1, held.vt);
    EXPECT_NE(b.GetVariantPtr()->parray, held.parray);

    // An empty vector made by the system is an array of the class too.
    VARIANT empty;
    VariantInit(&empty);
    empty.vt = VT_ARRAY | VT_UI1;
    // The wrapper's own CreateVector refuses a length of 0, so the empty array has to come from
    // the system and be attached.
    empty.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
    CVariantByteArray none;
    ASSERT_TRUE(none.Attach(empty));
    EXPECT_EQ(0u, none.GetCount());
    // With no elements there is nothing to copy, and that counts as success, unlike the call on a
    // buffer that is too small.
    EXPECT_TRUE(none.GetBytes(out, 1));
}

} // namespace
