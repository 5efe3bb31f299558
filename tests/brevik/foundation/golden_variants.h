// Test support: the VARIANT items whose bytes are known from outside the
// library (computed with Python's struct), each with a maker of its value.
// The tests write and read them; the item-file probe writes them for the
// Python reader in this order.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <string.h>
#include <vector>

namespace testing_support {

// A one-dimensional zero-based array of the element type.
inline SAFEARRAY* Vector(VARTYPE element, ULONG count) { return SafeArrayCreateVector(element, 0, count); }

inline void PutI2(SAFEARRAY* sa, LONG index, SHORT value) {
    VARIANT v;
    v.vt = VT_I2;
    v.iVal = value;
    SafeArrayPutElement(sa, &index, &v);
}

struct GoldenVariant {
    const char* name;
    const char* hex;  // the whole item
    void (*make)(VARIANT&);  // into an empty VARIANT
};

inline const std::vector<GoldenVariant>& GoldenVariants() {
    static const std::vector<GoldenVariant> golden = {
        {"VT_EMPTY", "0B 02000000 0000", [](VARIANT&) {}},
        {"VT_I4 1", "0B 06000000 0300 01000000", [](VARIANT& v) { v.vt = VT_I4, v.lVal = 1; }},
        {"VT_BOOL true", "0B 04000000 0B00 FFFF", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE; }},
        {"VT_I1 -1", "0B 03000000 1000 FF", [](VARIANT& v) { v.vt = VT_I1, v.cVal = -1; }},
        {"VT_R8 1.5", "0B 0A000000 0500 000000000000F83F", [](VARIANT& v) { v.vt = VT_R8, v.dblVal = 1.5; }},
        {"VT_UI8", "0B 0A000000 1500 0807060504030201",
         [](VARIANT& v) { v.vt = VT_UI8, v.ullVal = 0x0102030405060708ULL; }},
        {"BSTR ab", "0B 0A000000 0800 04000000 61006200",
         [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = SysAllocString(L"ab"); }},
        {"null BSTR", "0B 06000000 0800 00000000", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = nullptr; }},
        {"array of I2 5 and -1", "0B 0E000000 0C20 02000000 0200 0500 0200 FFFF",
         [](VARIANT& v) {
             v.vt = VT_ARRAY | VT_VARIANT;
             v.parray = Vector(VT_VARIANT, 2);
             PutI2(v.parray, 0, 5);
             PutI2(v.parray, 1, -1);
         }},
        {"bytes 1, 2, 3", "0B 09000000 1120 03000000 010203",
         [](VARIANT& v) {
             v.vt = VT_ARRAY | VT_UI1;
             v.parray = Vector(VT_UI1, 3);
             memcpy(v.parray->pvData, "\x01\x02\x03", 3);
         }},
        // Written like any other array, so it must read back.
        {"no bytes", "0B 06000000 1120 00000000",
         [](VARIANT& v) { v.vt = VT_ARRAY | VT_UI1, v.parray = Vector(VT_UI1, 0); }},
        {"DECIMAL", "0B 12000000 0E00 0E00 02 80 01000000 0807060504030201",
         [](VARIANT& v) {
             DECIMAL d = {};
             d.scale = 2;
             d.sign = DECIMAL_NEG;
             d.Hi32 = 1;
             d.Lo64 = 0x0102030405060708ULL;
             v.decVal = d;
             v.vt = VT_DECIMAL;
         }},
    };
    return golden;
}

} // namespace testing_support
