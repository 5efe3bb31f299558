// One-dimensional arrays passed through COM as one VARIANT: CVariantArray
// holds a SAFEARRAY of VARIANT elements, CVariantByteArray one of bytes.
//
// Each wrapper works on its own inline VARIANT or on one the caller owns
// (SetVariantPtr). A VARIANT counts as an array of the class when, after
// following VT_BYREF|VT_VARIANT links, it has VT_ARRAY (by reference or not)
// over the class's element type, one dimension and a lower bound of 0.
// Refusals are traced and answered with false or null; nothing throws.
#pragma once
#include "dvBase.h"
#include <oleauto.h>

namespace dvLib {

class CVariantArray {
    DV_DECLARE_ALLOCATORS();

public:
    CVariantArray();
    // The VARIANT worked on.
    VARIANT* GetVariantPtr();
    // A bitwise copy of it: no reference is taken, the wrapper keeps ownership.
    VARIANT GetVariant() const;
    // Back to the inline VARIANT, without clearing anything.
    VARIANT* ResetVariantPtr();
    // The VARIANT that a chain of VT_BYREF|VT_VARIANT links stands for; null
    // for a null pointer, a null link or a chain too long to be meant.
    static VARIANT* ResolveByRef(VARIANT* variant);
    // The SAFEARRAY after resolving, or null without VT_ARRAY.
    static SAFEARRAY* GetSafeArray(VARIANT* variant);
    static bool IsValid(VARIANT* variant);
    // False for an empty VARIANT.
    bool IsValid() const;
    // The element count; 0 without an array.
    DWORD GetCount() const;
    bool Redim(LONG count);
    // Releases every lock on the array held, then VariantClear.
    HRESULT Clear();
    // A deep copy; a by-reference source is copied by value.
    bool Copy(const VARIANT* source);
    // Takes the source's bits and leaves it empty.
    bool Attach(VARIANT* source);
    // Hands the bits to the caller's VARIANT (cleared first).
    bool Detach(VARIANT* target);
    // Clears the VARIANT worked on so far, then works on the caller's.
    bool SetVariantPtr(VARIANT* variant);
    bool GetElement(LONG index, VARIANT* element);
    // An index past the end grows the array to index + 1 elements.
    bool PutElement(LONG index, const VARIANT* element);
    VARIANT* PtrOfIndex(LONG index);
    bool Lock();
    bool Unlock();
    static const VARIANT* ResolveByRef(const VARIANT* variant);
    static SAFEARRAY* GetSafeArray(const VARIANT* variant);
    static bool IsValid(const VARIANT* variant);
    // Clears only the inline VARIANT; a caller's VARIANT is left alone.
    virtual ~CVariantArray();
    CVariantArray& operator=(const VARIANT* source);
    bool Create(LONG count);
    bool Copy(const CVariantArray& source);
    bool Copy(const VARIANT& source);
    bool Attach(CVariantArray& source);
    bool Attach(VARIANT& source);
    bool Detach(VARIANT& target);
    bool SetVariantPtr(VARIANT& variant);
    bool Add(const VARIANT* element);
    bool GetElement(LONG index, VARIANT& element);
    bool PutElement(LONG index, const VARIANT& element);
    explicit CVariantArray(const VARIANT* source);
    CVariantArray& operator=(const CVariantArray& source);
    CVariantArray& operator=(const VARIANT& source);
    bool Add(const VARIANT& element);
    CVariantArray(const CVariantArray& source);
    explicit CVariantArray(const VARIANT& source);

private:
    VARIANT m_variant;
    VARIANT* m_pVariant;
};

class CVariantByteArray {
    DV_DECLARE_ALLOCATORS();

public:
    CVariantByteArray();
    VARIANT* GetVariantPtr();
    VARIANT GetVariant() const;
    // Releases every access to the array held, then VariantClear.
    HRESULT Clear();
    bool Detach(VARIANT* target);
    bool SetVariantPtr(VARIANT* variant);
    VARIANT* ResetVariantPtr();
    static bool IsValid(VARIANT* variant);
    bool IsValid() const;
    DWORD GetCount() const;
    BYTE* AccessData();
    bool UnaccessData();
    virtual ~CVariantByteArray();
    bool CreateVector(ULONG count);
    bool Copy(const VARIANT* source);
    bool Attach(VARIANT* source);
    bool Detach(VARIANT& target);
    bool SetVariantPtr(VARIANT& variant);
    // Copies every byte; a capacity below the count copies nothing.
    bool GetBytes(BYTE* destination, ULONG capacity);
    bool SetBytes(const BYTE* source, ULONG length);
    static bool IsValid(const VARIANT* variant);
    CVariantByteArray& operator=(const VARIANT* source);
    bool Copy(const CVariantByteArray& source);
    bool Copy(const VARIANT& source);
    bool Attach(CVariantByteArray& source);
    bool Attach(VARIANT& source);
    explicit CVariantByteArray(const VARIANT* source);
    CVariantByteArray& operator=(const CVariantByteArray& source);
    CVariantByteArray& operator=(const VARIANT& source);
    CVariantByteArray(const CVariantByteArray& source);
    explicit CVariantByteArray(const VARIANT& source);

private:
    VARIANT m_variant;
    VARIANT* m_pVariant;
};

} // namespace dvLib
