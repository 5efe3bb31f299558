// Stand-in for the compiler's ATL pieces that the library uses: CAtlException
// and AtlThrow, the CStringT strings (CStringA, CStringW), the code-page
// conversion helpers, and a token holder with its privilege list. Written for this project from what the library needs;
// out of memory anywhere in here throws CAtlException(E_OUTOFMEMORY), so the
// library's catch clauses see the same exceptions they would on the platform.
#pragma once

#include <windows.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <new>

namespace ATL {

class CAtlException {
public:
    CAtlException() noexcept : m_hr(E_FAIL) {}
    explicit CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }
[[noreturn]] inline void AtlThrowLastWin32() {
    DWORD e = ::GetLastError();
    AtlThrow(e ? HRESULT_FROM_WIN32(e) : E_FAIL);
}

// Character traits: the two widths differ only in these calls. Formatting goes
// through msvcrt's own functions so that "%s" in a wide format is wide, as
// the platform's formatting rules have it (mingw's C99 swprintf reads it as
// narrow).
template <typename T> struct ChTraits;

template <> struct ChTraits<char> {
    typedef wchar_t XCHAR;
    static int Length(const char* s) { return s ? (int)strlen(s) : 0; }
    static int FormatLength(const char* f, va_list a) { return _vscprintf(f, a); }
    static int Format(char* b, size_t n, const char* f, va_list a) { return _vsnprintf(b, n, f, a); }
    // Converts from the other width; returns the characters needed (no NUL) or -1.
    static int Convert(char* dst, int dstLen, const wchar_t* src, int srcLen, UINT cp) {
        if (srcLen == 0) return 0;
        int n = ::WideCharToMultiByte(cp, 0, src, srcLen, dst, dstLen, nullptr, nullptr);
        return n > 0 ? n : -1;
    }
};

template <> struct ChTraits<wchar_t> {
    typedef char XCHAR;
    static int Length(const wchar_t* s) { return s ? (int)wcslen(s) : 0; }
    static int FormatLength(const wchar_t* f, va_list a) { return _vscwprintf(f, a); }
    static int Format(wchar_t* b, size_t n, const wchar_t* f, va_list a) { return _vsnwprintf(b, n, f, a); }
    static int Convert(wchar_t* dst, int dstLen, const char* src, int srcLen, UINT cp) {
        if (srcLen == 0) return 0;
        int n = ::MultiByteToWideChar(cp, 0, src, srcLen, dst, dstLen);
        return n > 0 ? n : -1;
    }
};

// A string of T held as one pointer to its characters; the length and the
// capacity live in a header in front of them. The empty string owns nothing.
template <typename T>
class CStringT {
public:
    typedef T XCHAR;
    typedef typename ChTraits<T>::XCHAR YCHAR;
    typedef const T* PCXSTR;
    typedef T* PXSTR;

    CStringT() noexcept : m_pszData(Nil()) {}
    CStringT(const CStringT& s) : m_pszData(Nil()) { SetString(s.GetString(), s.GetLength()); }
    CStringT(CStringT&& s) noexcept : m_pszData(s.m_pszData) { s.m_pszData = Nil(); }
    CStringT(const T* psz) : m_pszData(Nil()) { SetString(psz); }
    CStringT(const T* pch, int len) : m_pszData(Nil()) { SetString(pch, len); }
    CStringT(const YCHAR* psz) : m_pszData(Nil()) { SetConverted(psz, ChTraits<YCHAR>::Length(psz), CP_THREAD_ACP); }
    CStringT(const YCHAR* pch, int len, UINT cp) : m_pszData(Nil()) { SetConverted(pch, len, cp); }
    ~CStringT() { Release(); }

    CStringT& operator=(const CStringT& s) { if (this != &s) SetString(s.GetString(), s.GetLength()); return *this; }
    CStringT& operator=(CStringT&& s) noexcept {
        if (this != &s) { Release(); m_pszData = s.m_pszData; s.m_pszData = Nil(); }
        return *this;
    }
    CStringT& operator=(const T* psz) { SetString(psz); return *this; }
    CStringT& operator=(const YCHAR* psz) { SetConverted(psz, ChTraits<YCHAR>::Length(psz), CP_THREAD_ACP); return *this; }
    CStringT& operator+=(const CStringT& s) { Append(s.GetString(), s.GetLength()); return *this; }
    CStringT& operator+=(const T* psz) { Append(psz); return *this; }
    CStringT& operator+=(T ch) { AppendChar(ch); return *this; }

    int GetLength() const noexcept { return Header()->length; }
    int GetAllocLength() const noexcept { return IsNil() ? 0 : Header()->capacity; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    PCXSTR GetString() const noexcept { return m_pszData; }
    operator PCXSTR() const noexcept { return m_pszData; }
    T operator[](int i) const { return GetAt(i); }
    T GetAt(int i) const {
        if (i < 0 || i > GetLength()) AtlThrow(E_INVALIDARG);
        return m_pszData[i];
    }

    void Empty() noexcept { Release(); }

    // Room for at least len characters plus a terminator; the text is kept.
    PXSTR GetBuffer(int len) {
        if (len < 0) AtlThrow(E_INVALIDARG);
        Reserve(len > GetLength() ? len : GetLength());
        return m_pszData;
    }
    PXSTR GetBuffer() { return GetBuffer(GetLength()); }
    // After writing through GetBuffer: takes the length up to the first NUL,
    // or the length given.
    void ReleaseBuffer(int newLen = -1) {
        if (IsNil()) return;
        if (newLen < 0) {
            newLen = 0;
            while (newLen < GetAllocLength() && m_pszData[newLen]) ++newLen;
        }
        if (newLen > GetAllocLength()) AtlThrow(E_INVALIDARG);
        SetLength(newLen);
    }
    void Truncate(int len) {
        if (len < 0 || len > GetLength()) AtlThrow(E_INVALIDARG);
        if (!IsNil()) SetLength(len);
    }

    void SetString(const T* psz) { SetString(psz, ChTraits<T>::Length(psz)); }
    void SetString(const T* pch, int len) {
        if (len < 0) AtlThrow(E_INVALIDARG);
        if (len == 0 || !pch) { if (!IsNil()) SetLength(0); return; }
        // The source may point into this string: copy through a new block then.
        if (pch >= m_pszData && pch <= m_pszData + GetLength() && !IsNil()) {
            CStringT copy(pch, len);
            *this = static_cast<CStringT&&>(copy);
            return;
        }
        Reserve(len);
        memcpy(m_pszData, pch, len * sizeof(T));
        SetLength(len);
    }
    void Append(const T* psz) { Append(psz, ChTraits<T>::Length(psz)); }
    void Append(const T* pch, int len) {
        if (len < 0) AtlThrow(E_INVALIDARG);
        if (len == 0 || !pch) return;
        int old = GetLength();
        if (len > INT_MAX / 2 - old) AtlThrow(E_OUTOFMEMORY);
        if (pch >= m_pszData && pch <= m_pszData + old && !IsNil()) {
            CStringT copy(pch, len);
            Append(copy.GetString(), len);
            return;
        }
        Reserve(old + len);
        memcpy(m_pszData + old, pch, len * sizeof(T));
        SetLength(old + len);
    }
    void Append(const CStringT& s) { Append(s.GetString(), s.GetLength()); }
    void AppendChar(T ch) { Append(&ch, 1); }

    void __cdecl Format(const T* fmt, ...) {
        va_list a; va_start(a, fmt);
        try { FormatV(fmt, a); } catch (...) { va_end(a); throw; }
        va_end(a);
    }
    void FormatV(const T* fmt, va_list args) { Empty(); AppendFormatV(fmt, args); }
    void AppendFormatV(const T* fmt, va_list args) {
        if (!fmt) AtlThrow(E_INVALIDARG);
        va_list probe; va_copy(probe, args);
        int n = ChTraits<T>::FormatLength(fmt, probe);
        va_end(probe);
        if (n < 0) AtlThrow(E_FAIL);
        int old = GetLength();
        if (n > INT_MAX / 2 - old) AtlThrow(E_OUTOFMEMORY);
        Reserve(old + n);
        ChTraits<T>::Format(m_pszData + old, n + 1, fmt, args);
        SetLength(old + n);
    }

    int Compare(const T* psz) const { return Cmp(m_pszData, psz ? psz : Nil()); }
    int Find(T ch, int start = 0) const {
        for (int i = start < 0 ? 0 : start; i < GetLength(); ++i) if (m_pszData[i] == ch) return i;
        return -1;
    }
    CStringT Mid(int first, int count) const {
        if (first < 0) first = 0;
        if (count < 0) count = 0;
        if (first > GetLength()) first = GetLength();
        if (count > GetLength() - first) count = GetLength() - first;
        return CStringT(m_pszData + first, count);
    }
    CStringT Mid(int first) const { return Mid(first, GetLength()); }
    CStringT Left(int count) const { return Mid(0, count); }

    friend bool operator==(const CStringT& a, const CStringT& b) { return a.Compare(b) == 0; }
    friend bool operator==(const CStringT& a, const T* b) { return a.Compare(b) == 0; }
    friend bool operator!=(const CStringT& a, const CStringT& b) { return a.Compare(b) != 0; }
    friend bool operator!=(const CStringT& a, const T* b) { return a.Compare(b) != 0; }
    friend CStringT operator+(const CStringT& a, const CStringT& b) { CStringT r(a); r += b; return r; }
    friend CStringT operator+(const CStringT& a, const T* b) { CStringT r(a); r += b; return r; }

private:
    struct Data { int length; int capacity; };

    // The empty string's shared header. Strings cross module boundaries (the
    // library fills its callers' strings), and each module has its own copy
    // of this object, so it is known by its capacity of -1, not its address.
    static T* Nil() noexcept {
        struct NilData { Data header; T terminator; };
        static const NilData nil = {{0, -1}, 0};
        return const_cast<T*>(&nil.terminator);
    }
    bool IsNil() const noexcept { return Header()->capacity < 0; }
    Data* Header() const noexcept { return reinterpret_cast<Data*>(m_pszData) - 1; }
    static int Cmp(const T* a, const T* b) {
        while (*a && *a == *b) { ++a; ++b; }
        return (*a > *b) - (*a < *b);
    }
    void SetLength(int len) noexcept { Header()->length = len; m_pszData[len] = 0; }
    void Release() noexcept {
        if (!IsNil()) ::free(Header());
        m_pszData = Nil();
    }
    // Grows the block to hold cap characters and a terminator.
    void Reserve(int cap) {
        if (cap < 0) AtlThrow(E_INVALIDARG);
        if (!IsNil() && cap <= Header()->capacity) return;
        int grown = cap;
        if (!IsNil()) {
            int dbl = Header()->capacity < INT_MAX / 4 ? Header()->capacity * 2 : cap;
            if (dbl > grown) grown = dbl;
        }
        if ((size_t)grown + 1 > (SIZE_MAX - sizeof(Data)) / sizeof(T)) AtlThrow(E_OUTOFMEMORY);
        size_t bytes = sizeof(Data) + ((size_t)grown + 1) * sizeof(T);
        const bool wasNil = IsNil();
        Data* d = static_cast<Data*>(!wasNil ? ::realloc(Header(), bytes) : ::malloc(bytes));
        if (!d) AtlThrow(E_OUTOFMEMORY);
        if (wasNil) { d->length = 0; reinterpret_cast<T*>(d + 1)[0] = 0; }
        d->capacity = grown;
        m_pszData = reinterpret_cast<T*>(d + 1);
    }
    void SetConverted(const YCHAR* src, int len, UINT cp) {
        if (!src || len <= 0) { if (!IsNil()) SetLength(0); return; }
        int n = ChTraits<T>::Convert(nullptr, 0, src, len, cp);
        if (n < 0) AtlThrowLastWin32();
        Reserve(n);
        ChTraits<T>::Convert(m_pszData, n, src, len, cp);
        SetLength(n);
    }

    PXSTR m_pszData;
};

typedef CStringT<char> CStringA;
typedef CStringT<wchar_t> CStringW;

// Conversions with an inline buffer of N characters that move to the heap
// only for longer text. The whole text, terminator included, is converted in
// one call; a refusal other than a short buffer throws the system's error.
template <typename To, typename From, int N>
class CConvertEX {
public:
    CConvertEX(const From* psz, UINT cp) : m_psz(m_szBuffer) {
        m_szBuffer[0] = 0;
        if (!psz) { m_psz = nullptr; return; }
        int srcLen = ChTraits<From>::Length(psz) + 1;
        int n = ChTraits<To>::Convert(m_szBuffer, N, psz, srcLen, cp);
        if (n > 0) return;
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) AtlThrowLastWin32();
        n = ChTraits<To>::Convert(nullptr, 0, psz, srcLen, cp);
        if (n <= 0) AtlThrowLastWin32();
        To* heap = static_cast<To*>(::malloc((size_t)n * sizeof(To)));
        if (!heap) AtlThrow(E_OUTOFMEMORY);
        if (ChTraits<To>::Convert(heap, n, psz, srcLen, cp) <= 0) {
            DWORD e = ::GetLastError();
            ::free(heap);
            AtlThrow(e ? HRESULT_FROM_WIN32(e) : E_FAIL);
        }
        m_psz = heap;
    }
    ~CConvertEX() { if (m_psz != m_szBuffer) ::free(m_psz); }
    operator const To*() const noexcept { return m_psz; }

private:
    CConvertEX(const CConvertEX&) = delete;
    CConvertEX& operator=(const CConvertEX&) = delete;
    To* m_psz;
    To m_szBuffer[N];
};

template <int N = 128> class CA2WEX : public CConvertEX<wchar_t, char, N> {
public:
    explicit CA2WEX(const char* psz, UINT cp = CP_THREAD_ACP) : CConvertEX<wchar_t, char, N>(psz, cp) {}
};
template <int N = 128> class CW2AEX : public CConvertEX<char, wchar_t, N> {
public:
    explicit CW2AEX(const wchar_t* psz, UINT cp = CP_THREAD_ACP) : CConvertEX<char, wchar_t, N>(psz, cp) {}
};

// A list of privileges (LUIDs and attributes) kept in the TOKEN_PRIVILEGES
// block that AdjustTokenPrivileges takes, so that applying the list needs no
// copy. A privilege recorded twice keeps its first attributes: a list that
// saves a token's previous state must remember the oldest one.
class CTokenPrivileges {
public:
    CTokenPrivileges() noexcept : m_pBlock(nullptr), m_nCapacity(0) {}
    explicit CTokenPrivileges(const TOKEN_PRIVILEGES& privileges) : m_pBlock(nullptr), m_nCapacity(0) {
        Add(privileges);
    }
    ~CTokenPrivileges() { ::free(m_pBlock); }

    // True when the LUID was new.
    bool Add(const LUID& luid, DWORD attributes) {
        if (Find(luid)) return false;
        UINT count = GetCount();
        if (count == m_nCapacity) Grow(count ? count * 2 : 4);
        m_pBlock->Privileges[count].Luid = luid;
        m_pBlock->Privileges[count].Attributes = attributes;
        m_pBlock->PrivilegeCount = count + 1;
        return true;
    }
    void Add(const TOKEN_PRIVILEGES& privileges) {
        for (DWORD i = 0; i < privileges.PrivilegeCount; ++i)
            Add(privileges.Privileges[i].Luid, privileges.Privileges[i].Attributes);
    }
    bool LookupPrivilege(const LUID& luid, DWORD* attributes) const {
        const LUID_AND_ATTRIBUTES* entry = Find(luid);
        if (entry && attributes) *attributes = entry->Attributes;
        return entry != nullptr;
    }
    // By the privilege's system name on the local system.
    bool LookupPrivilege(const wchar_t* name, DWORD* attributes) const {
        LUID luid;
        return name && ::LookupPrivilegeValueW(nullptr, name, &luid) && LookupPrivilege(luid, attributes);
    }
    UINT GetCount() const noexcept { return m_pBlock ? m_pBlock->PrivilegeCount : 0; }
    void DeleteAll() noexcept { if (m_pBlock) m_pBlock->PrivilegeCount = 0; }
    // Null while nothing was ever added.
    const TOKEN_PRIVILEGES* GetPTOKEN_PRIVILEGES() const noexcept { return m_pBlock; }

private:
    CTokenPrivileges(const CTokenPrivileges&) = delete;
    CTokenPrivileges& operator=(const CTokenPrivileges&) = delete;

    const LUID_AND_ATTRIBUTES* Find(const LUID& luid) const noexcept {
        for (UINT i = 0; i < GetCount(); ++i) {
            const LUID& l = m_pBlock->Privileges[i].Luid;
            if (l.LowPart == luid.LowPart && l.HighPart == luid.HighPart) return &m_pBlock->Privileges[i];
        }
        return nullptr;
    }
    void Grow(UINT capacity) {
        size_t bytes = offsetof(TOKEN_PRIVILEGES, Privileges) + (size_t)capacity * sizeof(LUID_AND_ATTRIBUTES);
        TOKEN_PRIVILEGES* block = static_cast<TOKEN_PRIVILEGES*>(::realloc(m_pBlock, bytes));
        if (!block) AtlThrow(E_OUTOFMEMORY);
        if (!m_pBlock) block->PrivilegeCount = 0;
        m_pBlock = block;
        m_nCapacity = capacity;
    }

    TOKEN_PRIVILEGES* m_pBlock;
    UINT m_nCapacity;
};

// An access token held by handle. A token opened here is closed here; a
// token attached from a caller is only ever forgotten, never closed.
class CAccessToken {
public:
    CAccessToken() noexcept : m_hToken(nullptr), m_bOwned(false) {}
    ~CAccessToken() { Clear(); }

    HANDLE GetHandle() const noexcept { return m_hToken; }
    // Closes an owned token, forgets an attached one.
    void Clear() noexcept {
        if (m_hToken && m_bOwned) ::CloseHandle(m_hToken);
        m_hToken = nullptr;
        m_bOwned = false;
    }
    void Attach(HANDLE token) noexcept {
        Clear();
        m_hToken = token;
    }
    HANDLE Detach() noexcept {
        HANDLE token = m_hToken;
        m_hToken = nullptr;
        m_bOwned = false;
        return token;
    }
    // On failure the token held before stays, and GetLastError says why.
    bool GetProcessToken(DWORD access, HANDLE process) noexcept {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(process, access, &token)) return false;
        Hold(token);
        return true;
    }
    bool GetThreadToken(DWORD access, HANDLE thread, bool openAsSelf) noexcept {
        HANDLE token = nullptr;
        if (!::OpenThreadToken(thread, access, openAsSelf, &token)) return false;
        Hold(token);
        return true;
    }

    // Enables the named privilege and adds what the token reports as its
    // previous state to the list. True when the system call succeeded: the
    // caller still asks GetLastError for ERROR_NOT_ALL_ASSIGNED, which this
    // call keeps intact. Throws CAtlException when the list cannot grow.
    bool EnablePrivilege(const wchar_t* name, CTokenPrivileges* previous) {
        TOKEN_PRIVILEGES wanted = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        if (!name || !::LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) return false;
        TOKEN_PRIVILEGES before = {};
        DWORD size = 0;
        if (!::AdjustTokenPrivileges(m_hToken, FALSE, &wanted, sizeof before, &before, &size)) return false;
        DWORD error = ::GetLastError();
        if (previous) previous->Add(before);
        ::SetLastError(error);
        return true;
    }
    // Sets every privilege of the list to the attributes it records.
    bool AdjustPrivileges(const CTokenPrivileges& privileges) noexcept {
        const TOKEN_PRIVILEGES* block = privileges.GetPTOKEN_PRIVILEGES();
        if (!block || !block->PrivilegeCount) return true;
        return ::AdjustTokenPrivileges(m_hToken, FALSE, const_cast<TOKEN_PRIVILEGES*>(block), 0, nullptr, nullptr) !=
               FALSE;
    }

private:
    CAccessToken(const CAccessToken&) = delete;
    CAccessToken& operator=(const CAccessToken&) = delete;

    void Hold(HANDLE token) noexcept {
        Clear();
        m_hToken = token;
        m_bOwned = true;
    }

    HANDLE m_hToken;
    bool m_bOwned;
};

} // namespace ATL

using namespace ATL;
