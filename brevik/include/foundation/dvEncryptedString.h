// A string that stays scrambled in the caller's data and becomes plain text
// only when first asked for. The default scheme complements every byte; a
// derived class brings its own by overriding Decode and Encode.
#pragma once
#include "dvSync.h"
#include "dvMemory.h"

namespace dvLib {

class CEncryptedString {
    DV_DECLARE_ALLOCATORS();

public:
    // The scrambled bytes are not copied: the caller keeps them alive for
    // the object's lifetime.
    CEncryptedString(const BYTE* data, int length);
    virtual ~CEncryptedString();
    virtual bool Decode(BYTE* buffer, int count);
    virtual bool Encode(BYTE* buffer, int count);

    const BYTE* GetData() const;
    int GetLength() const;
    // Complements whole 32-bit words first, then the remaining bytes.
    static void InvertBytes(BYTE* buffer, int count);
    // True when the decoded text is not empty. Decodes once; a decoder that
    // fails is asked again on the next call.
    bool EnsureDecoded();
    // Both stay valid, and at one address, for the object's lifetime.
    const char* GetStringA();
    const wchar_t* GetStringW();

private:
    CEncryptedString(const CEncryptedString&) = delete;
    CEncryptedString& operator=(const CEncryptedString&) = delete;

    CStringW m_strDecoded;
    const BYTE* m_pData;
    int m_nLength;
    CMemory m_decodedBytes;
    CCriticalSection m_lock;
    bool m_bDecoded;
};

} // namespace dvLib
