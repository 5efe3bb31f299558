/*
 * Reduces a web address to the domain it belongs to and compares addresses by that domain.
 * GetDomainName has ExtractHostName parse the host out of the URL, trying again with a scheme put
 * in front when there was none. An address literal or numeric address is then handed out whole,
 * while a name goes through ReduceToDomain. Whether a host is numeric is asked of ws2_32.dll
 * through one binding shared by the process and built at the first question. IsSameDomain and
 * IsInDomain compare what GetDomainName returns.
 */
#include "dvDomainNamesInternal.h"
#include "dvDomainNames.h"
#include "dvCatch.h"
#include "dvMemory.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <string.h>
#include <wchar.h>

// {6f946c6c-3f6e-4340-805f-1d6962bdb8ba}
DV_TRACE_UNIT(0x6f946c6c, 0x3f6e, 0x4340, 0x80, 0x5f, 0x1d, 0x69, 0x62, 0xbd, 0xb8, 0xba);
DV_SOURCE_UNIT("dvDomainNames");

namespace dvLib {

namespace {

// Each value is written out, so a message added or removed here leaves the numbers of the others
// as they are.
enum : USHORT {
    MsgUrlLength = 10,
    MsgNoScheme = 11,
    MsgBadAuthority = 12,
    MsgBadHost = 13,
    MsgExtractFailed = 14,
    MsgAnsiMismatch = 15,
    MsgDomainTooShort = 16,
    MsgDomainBufferSmall = 17,
    MsgNumericTestFailed = 18,
    MsgBadDomainArgument = 19,
    MsgNoSystemDirectory = 20,
    MsgWs2NotLoaded = 21,
    MsgWs2NotBound = 22,
    MsgStartupFailed = 23,
    MsgStartupVersion = 24,
    MsgLookupFailed = 25,
    MsgNotStartedTwice = 26,
    MsgNoLengthOutput = 27,
    MsgBindingNotBuilt = 28,
};

// ERROR_BAD_FORMAT as an HRESULT: the text has no scheme and "//".
constexpr HRESULT kBadFormat = (HRESULT)0x8007000B;
// Counts wide characters with the terminator included, so the longest text accepted is one
// character shorter.
const DWORD kBufferLength = CDomainNames::BufferLength;

// Sorted for a binary search under _wcsicmp.
const wchar_t kCountryCodes[][3] = {
    L"ac", L"ad", L"ae", L"af", L"ag", L"ai", L"al", L"am", L"an", L"ao", L"aq", L"ar", L"as", L"at", L"au", L"aw",
    L"ax", L"az", L"ba", L"bb", L"bd", L"be", L"bf", L"bg", L"bh", L"bi", L"bj", L"bm", L"bn", L"bo", L"br", L"bs",
    L"bt", L"bv", L"bw", L"by", L"bz", L"ca", L"cc", L"cd", L"cf", L"cg", L"ch", L"ci", L"ck", L"cl", L"cm", L"cn",
    L"co", L"cr", L"cs", L"cu", L"cv", L"cw", L"cx", L"cy", L"cz", L"de", L"dj", L"dk", L"dm", L"do", L"dz", L"ec",
    L"ee", L"eg", L"eh", L"er", L"es", L"et", L"eu", L"fi", L"fj", L"fk", L"fm", L"fo", L"fr", L"ga", L"gb", L"gd",
    L"ge", L"gf", L"gg", L"gh", L"gi", L"gl", L"gm", L"gn", L"gp", L"gq", L"gr", L"gs", L"gt", L"gu", L"gw", L"gy",
    L"hk", L"hm", L"hn", L"hr", L"ht", L"hu", L"id", L"ie", L"il", L"im", L"in", L"io", L"iq", L"ir", L"is", L"it",
    L"je", L"jm", L"jo", L"jp", L"ke", L"kg", L"kh", L"ki", L"km", L"kn", L"kp", L"kr", L"kw", L"ky", L"kz", L"la",
    L"lb", L"lc", L"li", L"lk", L"lr", L"ls", L"lt", L"lu", L"lv", L"ly", L"ma", L"mc", L"md", L"me", L"mg", L"mh",
    L"mk", L"ml", L"mm", L"mn", L"mo", L"mp", L"mq", L"mr", L"ms", L"mt", L"mu", L"mv", L"mw", L"mx", L"my", L"mz",
    L"na", L"nc", L"ne", L"nf", L"ng", L"ni", L"nl", L"no", L"np", L"nr", L"nu", L"nz", L"om", L"pa", L"pe", L"pf",
    L"pg", L"ph", L"pk", L"pl", L"pm", L"pn", L"pr", L"ps", L"pt", L"pw", L"py", L"qa", L"re", L"ro", L"rs", L"ru",
    L"rw", L"sa", L"sb", L"sc", L"sd", L"se", L"sg", L"sh", L"si", L"sj", L"sk", L"sl", L"sm", L"sn", L"so", L"sr",
    L"st", L"su", L"sv", L"sx", L"sy", L"sz", L"tc", L"td", L"tf", L"tg", L"th", L"tj", L"tk", L"tl", L"tm", L"tn",
    L"to", L"tp", L"tr", L"tt", L"tv", L"tw", L"tz", L"ua", L"ug", L"uk", L"um", L"us", L"uy", L"uz", L"va", L"vc",
    L"ve", L"vg", L"vi", L"vn", L"vu", L"wf", L"ws", L"ye", L"yt", L"yu", L"za", L"zm", L"zw",
};

// ------------------------------------------------------- the process binding

INIT_ONCE g_ws2Once = INIT_ONCE_STATIC_INIT;
// Written inside the one-time initialization and again by the owner's destructor at unload; other
// code reaches it through GetProcessWs2Module.
CWs2Module* volatile g_pWs2Module = nullptr;
LONG volatile g_ws2Builds = 0;

// Succeeds as soon as the object exists, even when ws2_32.dll could not be loaded or bound. The
// object then answers by the character test, and the load is not tried again.
BOOL CALLBACK BuildWs2Module(PINIT_ONCE, PVOID, PVOID*) {
    g_pWs2Module = new (std::nothrow) CWs2Module();
    if (!g_pWs2Module) {
        DV_TRACE_ERROR(MsgBindingNotBuilt);
        // A callback that returns FALSE leaves the INIT_ONCE open, so the next caller runs the
        // build again.
        return FALSE;
    }
    ::InterlockedIncrement(&g_ws2Builds);
    return TRUE;
}

// Frees the binding when the library unloads. When the whole process ends it
// is abandoned: ws2_32 goes with the process, and freeing it here would run
// its teardown under the loader lock.
struct CWs2ModuleOwner {
    ~CWs2ModuleOwner() {
        if (tal::IsProcessEnding()) return;
        delete g_pWs2Module;
        // The INIT_ONCE stays completed, so a call after this point gets null instead of a freed
        // object, and NumericAddressTest falls back on the character test.
        g_pWs2Module = nullptr;
    }
} g_ws2ModuleOwner;

// Whether the host is a numeric address, by the process's routine; the
// character test stands in while no binding could be built.
int NumericAddressTest(const wchar_t* host) {
    CWs2Module* module = detail::GetProcessWs2Module();
    if (!module) return CWs2Module::CharacterTest(nullptr, host);
    return module->m_pfnNumericAddress(module, host);
}

// ------------------------------------------------------- buffers and texts

// A work buffer of one URL's length; null when memory ran out.
wchar_t* AllocateWorkBuffer(CMemory& memory) {
    return static_cast<wchar_t*>(memory.AllocateNew(kBufferLength * sizeof(wchar_t)));
}

// Length of a text within the URL limit, or kBufferLength when it is longer
// (no terminator within 2084 characters).
DWORD BoundedLength(const wchar_t* text) { return (DWORD)::wcsnlen(text, kBufferLength); }

// Only A to Z are changed, so the result does not depend on the locale. The source need not end at
// length, but the destination must have room for length + 1 characters.
void CopyLowerCase(wchar_t* destination, const wchar_t* source, DWORD length) {
    for (DWORD i = 0; i < length; ++i) {
        wchar_t ch = source[i];
        destination[i] = (ch >= L'A' && ch <= L'Z') ? (wchar_t)(ch - L'A' + L'a') : ch;
    }
    destination[length] = 0;
}

// Gives a failure its common form: the caller's length becomes 0, so it cannot be mistaken for a
// size needed.
HRESULT Refuse(DWORD* length, HRESULT result) {
    *length = 0;
    return result;
}

// Hands a host or domain to the caller: the size needed always, the text in
// lower case when a buffer of that size was given.
HRESULT HandOut(const wchar_t* text, DWORD textLength, wchar_t* buffer, DWORD given, DWORD* length) {
    *length = textLength + 1;
    // Without a buffer the call only measures, and it succeeds with the size in length. For
    // "example.com" that is 12: eleven characters and the terminator.
    if (!buffer) return DV_S_OK;
    if (given < textLength + 1) {
        DV_TRACE_WARNING(MsgDomainBufferSmall, given, textLength + 1);
        return DV_E_BUFFERTOOSMALL;
    }
    CopyLowerCase(buffer, text, textLength);
    return DV_S_OK;
}

// The host's registrable domain: its last two labels, or its last three
// under a two-letter country code.
HRESULT ReduceToDomain(const wchar_t* host, DWORD hostLength, wchar_t* buffer, DWORD given, DWORD* length) {
    // With no dot at all lastDot stays -1, which makes topLength the whole host length; the test
    // for lastDot below is what refuses such a host.
    int lastDot = -1;
    for (int i = (int)hostLength - 1; i >= 0; --i) {
        if (host[i] == L'.') {
            lastDot = i;
            break;
        }
    }
    const int topLength = (int)hostLength - lastDot - 1;
    if (lastDot < 0 || topLength < 2) {
        DV_TRACE_WARNING(MsgDomainTooShort, host);
        return Refuse(length, DV_E_INVALIDARG);
    }
    // Counts the further dots to pass before the domain may start: none under a longer top label,
    // one under a country code.
    int owed = 0;
    if (topLength == 2) {
        // A two-letter top label that is not in the table is refused, not treated like a longer
        // one.
        if (CDomainNames::IsCountryCodeDomain(host + lastDot + 1) != DV_S_OK) {
            DV_TRACE_WARNING(MsgDomainTooShort, host);
            return Refuse(length, DV_E_INVALIDARG);
        }
        owed = 1;
    }
    // Stays 0 when the host has just enough labels, so the whole host is the domain: "example.com"
    // and "example.co.uk" both come back unchanged.
    int start = 0;
    bool found = false;
    // The first character is never a label's dot.
    for (int i = lastDot - 1; i > 0; --i) {
        if (host[i] != L'.') continue;
        if (owed == 0) {
            start = i + 1;
            found = true;
            break;
        }
        --owed;
    }
    // A country code with a single label before it, such as "co.uk", never pays the dot it owes
    // and has no domain to give.
    if (!found && owed > 0) {
        DV_TRACE_WARNING(MsgDomainTooShort, host);
        return Refuse(length, DV_E_INVALIDARG);
    }
    return HandOut(host + start, hostLength - (DWORD)start, buffer, given, length);
}

// "http://" + url, or "http://[" + url + "]" for an address literal, within
// one URL's length.
bool PrefixScheme(const wchar_t* url, DWORD urlLength, wchar_t* out) {
    const bool literal = CDomainNames::IsAddressLiteral(url);
    const wchar_t* head = literal ? L"http://[" : L"http://";
    const DWORD headLength = (DWORD)::wcslen(head);
    const DWORD total = headLength + urlLength + (literal ? 1 : 0);
    // A total equal to the buffer length is refused too, because the terminator needs the last
    // place.
    if (total >= kBufferLength) return false;
    ::wmemcpy(out, head, headLength);
    ::wmemcpy(out + headLength, url, urlLength);
    if (literal) out[headLength + urlLength] = L']';
    out[total] = 0;
    return true;
}

} // namespace

// ---------------------------------------------------------------- CWs2Module

CWs2Module::CWs2Module()
    : m_pfnNumericAddress(&CWs2Module::CharacterTest), WSAStartup(nullptr), getaddrinfo(nullptr),
      freeaddrinfo(nullptr), GetAddrInfoW(nullptr), FreeAddrInfoW(nullptr) {
    // The routine already points to the character test, so each early return below leaves an
    // object that can still answer.
    CStringW path;
    if (!CSplitPath::GetSystemDirectory(path) || !AppendPath(path, L"ws2_32.dll")) {
        DV_TRACE_ERROR(MsgNoSystemDirectory);
        return;
    }
    // Loading by the full system path keeps a ws2_32.dll in another folder from being picked up by
    // name.
    if (!LoadEx(path.GetString(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
        DV_TRACE_ERROR(MsgWs2NotLoaded, path.GetString());
        return;
    }
    WSAStartup = reinterpret_cast<decltype(WSAStartup)>(reinterpret_cast<void*>(GetProcAddress("WSAStartup")));
    getaddrinfo = reinterpret_cast<decltype(getaddrinfo)>(reinterpret_cast<void*>(GetProcAddress("getaddrinfo")));
    freeaddrinfo = reinterpret_cast<decltype(freeaddrinfo)>(reinterpret_cast<void*>(GetProcAddress("freeaddrinfo")));
    GetAddrInfoW = reinterpret_cast<decltype(GetAddrInfoW)>(reinterpret_cast<void*>(GetProcAddress("GetAddrInfoW")));
    FreeAddrInfoW = reinterpret_cast<decltype(FreeAddrInfoW)>(reinterpret_cast<void*>(GetProcAddress("FreeAddrInfoW")));
    // The functions count only as a pair, since a result must be released by the function that
    // matches the one that returned it. WSAStartup is not required here; StartWinsock copes with
    // its absence.
    if (GetAddrInfoW && FreeAddrInfoW) {
        m_pfnNumericAddress = &CWs2Module::WideLookup;
    } else if (getaddrinfo && freeaddrinfo) {
        m_pfnNumericAddress = &CWs2Module::AnsiLookup;
    } else {
        DV_TRACE_ERROR(MsgWs2NotBound);
        // All the pointers are cleared before the library is let go, so none is left pointing into
        // an unloaded module. The routine is still the character test.
        WSAStartup = nullptr;
        getaddrinfo = nullptr;
        freeaddrinfo = nullptr;
        GetAddrInfoW = nullptr;
        FreeAddrInfoW = nullptr;
        Free();
    }
}

CWs2Module::~CWs2Module() {}

// Looks at the characters only, not at the number or range of the parts, so "999.1" also counts as
// numeric. The module is not used, which is why NumericAddressTest may pass null.
int CWs2Module::CharacterTest(CWs2Module*, const wchar_t* host) {
    for (const wchar_t* p = host; *p; ++p)
        if (!CDomainNames::IsDigit(*p) && *p != L'.') return WSAHOST_NOT_FOUND;
    return 0;
}

namespace {

// Starts Winsock for a lookup that found it not started; it is never
// cleaned up again, as other users of the process may rely on it by then.
int StartWinsock(CWs2Module* module) {
    // Keeps the "not started" code when the function was not bound, and LookUpNumeric returns it
    // as the answer.
    if (!module->WSAStartup) return WSANOTINITIALISED;
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before Winsock
    // has started.
    int error = module->WSAStartup(MAKEWORD(2, 2), &data);
    if (error) {
        DV_TRACE_ERROR(MsgStartupFailed, error);
        return error;
    }
    // A different version is only noted, and the lookup goes on with what was started.
    if (data.wVersion != MAKEWORD(2, 2)) DV_TRACE_WARNING(MsgStartupVersion, (ULONG)data.wVersion);
    return 0;
}

// The lookup both forms share: one start of Winsock at most, then the answer.
template <typename Lookup> int LookUpNumeric(CWs2Module* module, const wchar_t* host, Lookup lookup) {
    int error = lookup();
    if (error == WSANOTINITIALISED) {
        int started = StartWinsock(module);
        // The error of the failed start replaces the lookup's own and is not WSAHOST_NOT_FOUND, so
        // the host is not taken for a name.
        if (started) return started;
        error = lookup();
        if (error == WSANOTINITIALISED) DV_TRACE_ERROR(MsgNotStartedTwice, host);
    }
    // WSAHOST_NOT_FOUND is the ordinary answer for a host name, so it is not traced as an error.
    if (error && error != WSAHOST_NOT_FOUND) DV_TRACE_ERROR(MsgLookupFailed, host, error);
    return error;
}

// One numeric-only lookup through either form's pair of functions.
template <typename Info, typename Get, typename Release, typename Text>
int LookUpOnce(Get get, Release release, Text host) {
    Info hints = {};
    // With this flag the function only parses the text and sends no name query, so the test does
    // not wait on the network.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    Info* result = nullptr;
    int error = get(host, nullptr, &hints, &result);
    // Only the code matters to the callers, so the address list is given back at once. A failed
    // call leaves no list to release.
    if (error == 0) release(result);
    return error;
}

} // namespace

int CWs2Module::WideLookup(CWs2Module* module, const wchar_t* host) {
    return LookUpNumeric(module, host, [module, host]() {
        return LookUpOnce<ADDRINFOW>(module->GetAddrInfoW, module->FreeAddrInfoW, host);
    });
}

// A conversion that runs out of memory gives a code that is neither 0 nor WSAHOST_NOT_FOUND, so
// GetDomainName fails instead of guessing the kind of host.
int CWs2Module::AnsiLookup(CWs2Module* module, const wchar_t* host) {
    CExceptionInfo info;
    try {
        // The lambda keeps only a pointer into this object, so it has to outlive both possible
        // lookups.
        CW2AEX<256> ansi(host, CP_ACP);
        const char* ansiHost = ansi;
        return LookUpNumeric(module, host, [module, ansiHost]() {
            return LookUpOnce<ADDRINFOA>(module->getaddrinfo, module->freeaddrinfo, ansiHost);
        });
    }
    DV_CATCH_ALLOC_ATL(info)
    return ERROR_NOT_ENOUGH_MEMORY;
}

namespace detail {

// Callers that arrive during the build wait for it and then share its result, so no two bindings
// are made side by side.
CWs2Module* GetProcessWs2Module() {
    if (!::InitOnceExecuteOnce(&g_ws2Once, &BuildWs2Module, nullptr, nullptr)) return nullptr;
    return g_pWs2Module;
}

LONG GetWs2ModuleBuildCount() { return g_ws2Builds; }

} // namespace detail

// -------------------------------------------------------------- CDomainNames

bool CDomainNames::IsAlpha(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); }
bool CDomainNames::IsLower(wchar_t ch) { return ch >= L'a' && ch <= L'z'; }
bool CDomainNames::IsAlnum(wchar_t ch) { return IsAlpha(ch) || IsDigit(ch); }
bool CDomainNames::IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }
bool CDomainNames::IsHexDigit(wchar_t ch) {
    return IsDigit(ch) || (ch >= L'A' && ch <= L'F') || (ch >= L'a' && ch <= L'f');
}

// Returns the first position from the given one that is not part of a run of URL characters, or
// the end of the text. ':', '/', '@', '[' and '#' are not in the set, so ExtractHostName can
// decide by the character the scan stopped on. Null arguments or an empty URL give null.
const wchar_t* CDomainNames::ScanUrlCharacters(const wchar_t* position, const wchar_t* url) {
    if (!position || !url || !*url) return nullptr;
    const wchar_t* end = url + ::wcslen(url);
    const wchar_t* p = position;
    while (p < end) {
        const wchar_t ch = *p;
        // The loop's bound matters here: wcschr also finds the terminating zero of its list, so a
        // zero character would count as allowed.
        if (IsAlnum(ch) || ::wcschr(L";?&=!*'(),$_+-.", ch)) {
            ++p;
        } else if (ch == L'%') {
            // A broken escape ends the scan on the character that should have been a hex digit: in
            // "a%4g" it stops at the 'g', index 3.
            if (p + 1 >= end || !IsHexDigit(p[1])) return p + 1;
            if (p + 2 >= end || !IsHexDigit(p[2])) return p + 2;
            p += 3;
        } else {
            break;
        }
    }
    return p;
}

// Checks the character set alone, not the number or size of the groups. The text must come without
// brackets, as ExtractHostName delivers it.
bool CDomainNames::IsAddressLiteral(const wchar_t* host) {
    if (!host || !*host) return false;
    for (const wchar_t* p = host; *p; ++p)
        if (!IsHexDigit(*p) && *p != L':') return false;
    return true;
}

// Widens the text and asks the wide form; when memory for the conversion runs out the answer is
// false.
bool CDomainNames::IsAddressLiteral(const char* host) {
    CExceptionInfo info;
    try {
        CA2WEX<256> wide(host, CP_ACP);
        return IsAddressLiteral(static_cast<const wchar_t*>(wide));
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// On success length is the host's length without the terminator; when the buffer is too small the
// result is E_POINTER and length is the size needed with it. Other failures leave length alone.
// The host keeps its case and loses its brackets, user, password and port.
HRESULT CDomainNames::ExtractHostName(const wchar_t* url, wchar_t* buffer, DWORD* length) {
    // A null buffer is accepted only with a length of 0, which asks for the size.
    if (!url || !length || (!buffer && *length != 0)) return E_INVALIDARG;
    const DWORD urlLength = BoundedLength(url);
    if (urlLength == 0 || urlLength >= kBufferLength) {
        DV_TRACE_WARNING(MsgUrlLength, urlLength);
        return E_INVALIDARG;
    }
    const wchar_t* const end = url + urlLength;

    // The scheme: lower-case letters, '+', '-' and '.', then ":" and "//".
    const wchar_t* p = url;
    while (p < end && (IsLower(*p) || *p == L'+' || *p == L'-' || *p == L'.')) ++p;
    if (*p != L':') {
        DV_TRACE_INFO(MsgNoScheme, url);
        return kBadFormat;
    }
    if (++p == end) return E_INVALIDARG;
    if (p[0] != L'/' || p[1] != L'/') {
        DV_TRACE_INFO(MsgNoScheme, url);
        return kBadFormat;
    }
    p += 2;
    if (p == end) return E_INVALIDARG;

    // The authority runs to the first '/', '?' or '#', as an HTTP stack reads
    // it. A second unescaped '@' in it makes the host a matter of which '@'
    // a reader takes ("http://me@trusted.com@evil.com"): it is refused.
    const wchar_t* authorityEnd = p;
    int ats = 0;
    while (authorityEnd < end && *authorityEnd != L'/' && *authorityEnd != L'?' && *authorityEnd != L'#') {
        if (*authorityEnd == L'@') ++ats;
        ++authorityEnd;
    }
    if (ats > 1) {
        DV_TRACE_WARNING(MsgBadAuthority, url);
        return E_INVALIDARG;
    }
    // A scan within the authority: '?' is a URL character, but ends it.
    auto scan = [url, authorityEnd](const wchar_t* from) {
        const wchar_t* stop = ScanUrlCharacters(from, url);
        return stop > authorityEnd ? authorityEnd : stop;
    };

    // Where the host starts, past a user and password.
    const wchar_t* host = nullptr;
    const wchar_t* stop = scan(p);
    // Nothing but URL characters up to the end means there is no user, password or port, and the
    // host starts right away.
    if (stop == authorityEnd) {
        host = p;
    } else if (*stop == L'@') {
        host = stop + 1;
    } else if (*stop == L'[') {
        host = stop;
    } else if (*stop == L':' && stop[1]) {
        const wchar_t* second = scan(stop + 1);
        if (*second == L'@' && second != authorityEnd) host = second + 1;  // a user and a password
        else if (second == authorityEnd) host = p;                          // a port
        // A further ':', and any other character ('[', '\'), is no
        // authority that names a host.
    }
    if (!host || host == authorityEnd) {
        DV_TRACE_WARNING(MsgBadAuthority, url);
        return E_INVALIDARG;
    }

    // The host: the text inside brackets, or the run of letters, digits,
    // '-' and '.' that does not end in '-' or '.' and has no empty label.
    const wchar_t* hostStart = host;
    const wchar_t* q = host;
    const wchar_t* hostEnd;
    if (*host == L'[') {
        hostStart = ++q;
        while (IsHexDigit(*q) || *q == L':') ++q;
        // Refuses empty brackets and brackets holding anything but hex digits and ':' before the
        // closing one.
        if (q == hostStart || *q != L']') {
            DV_TRACE_WARNING(MsgBadHost, url);
            return E_INVALIDARG;
        }
        // Moves past the ']' while q stays on it, so the length taken from q leaves the bracket
        // out. For "[fe80::1]:443" the host is the 7 characters inside, and the port check starts
        // at the ':'.
        hostEnd = q + 1;
    } else {
        while (IsAlnum(*q) || *q == L'-' || *q == L'.') ++q;
        // A leading dot is an empty label as well; the loop then looks for two dots in a row, as
        // in "a..com".
        bool emptyLabel = *hostStart == L'.';
        for (const wchar_t* d = hostStart; d + 1 < q && !emptyLabel; ++d) emptyLabel = d[0] == L'.' && d[1] == L'.';
        if (q == hostStart || q[-1] == L'.' || q[-1] == L'-' || emptyLabel) {
            DV_TRACE_WARNING(MsgBadHost, url);
            return E_INVALIDARG;
        }
        hostEnd = q;
    }
    // Nothing but a port may follow: "trusted.com!evil.com" or
    // "trusted.com%40evil.com" is not the host "trusted.com".
    const wchar_t* rest = hostEnd;
    // The digits are optional and their value is not checked, so "example.com:" followed by '/'
    // passes.
    if (rest < authorityEnd && *rest == L':') {
        ++rest;
        while (rest < authorityEnd && IsDigit(*rest)) ++rest;
    }
    if (rest != authorityEnd) {
        DV_TRACE_WARNING(MsgBadHost, url);
        return E_INVALIDARG;
    }
    const DWORD hostLength = (DWORD)(q - hostStart);
    // The strict comparison keeps a place for the terminator: an 11-character host needs a length
    // of at least 12. With a length of 0 it cannot hold, so a measuring call ends in E_POINTER
    // below.
    if (hostLength < *length) {
        ::wmemcpy(buffer, hostStart, hostLength);
        buffer[hostLength] = 0;
        *length = hostLength;
        return S_OK;
    }
    *length = hostLength + 1;
    return E_POINTER;
}

// Converts the URL, runs the wide form and converts the host back, both ways in the calling
// thread's code page. The length follows the same rules as in the wide form.
HRESULT CDomainNames::ExtractHostName(const char* url, char* buffer, DWORD* length) {
    if (!url || !length || (!buffer && *length != 0)) return E_INVALIDARG;
    CExceptionInfo info;
    try {
        CA2WEX<256> wide(url, CP_THREAD_ACP);
        if (*length == 0) return ExtractHostName(static_cast<const wchar_t*>(wide), nullptr, length);
        // No host is longer than a URL, so a larger buffer changes nothing.
        const DWORD capacity = *length < kBufferLength ? *length : kBufferLength;
        CMemory memory;
        wchar_t* host = static_cast<wchar_t*>(memory.AllocateNew(capacity * sizeof(wchar_t)));
        if (!host) return E_OUTOFMEMORY;
        DWORD hostLength = capacity;
        HRESULT result = ExtractHostName(static_cast<const wchar_t*>(wide), host, &hostLength);
        if (FAILED(result)) {
            // Only a buffer that was too small reports a size; other failures leave the caller's
            // length as it was.
            if (result == E_POINTER) *length = hostLength;
            return result;
        }
        CW2AEX<256> ansi(host, CP_THREAD_ACP);
        const size_t ansiLength = ::strlen(ansi);
        // The size was checked in wide characters, so the copy is made only when the converted
        // host has exactly as many bytes.
        if (hostLength < *length && ansiLength == hostLength) {
            ::memcpy(buffer, static_cast<const char*>(ansi), ansiLength + 1);
            *length = (DWORD)ansiLength;
            return S_OK;
        }
        DV_TRACE_ERROR(MsgAnsiMismatch, host, (ULONGLONG)ansiLength);
        return E_UNEXPECTED;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Only results other than success and a small buffer are traced and set length to 0. For a small
// buffer length is kept, as it holds the size needed.
HRESULT CDomainNames::MapResult(HRESULT result, const wchar_t* url, DWORD* length) {
    HRESULT mapped;
    switch (result) {
    case S_OK:
        return DV_S_OK;
    case E_POINTER:
        return DV_E_BUFFERTOOSMALL;
    case E_INVALIDARG:
    case kBadFormat:
        mapped = DV_E_INVALIDARG;
        break;
    default:
        mapped = DV_E_FAIL;
        break;
    }
    DV_TRACE_WARNING(MsgExtractFailed, url, (ULONG)result);
    if (length) *length = 0;
    return mapped;
}

HRESULT CDomainNames::IsCountryCodeDomain(const wchar_t* name) {
    if (!name || BoundedLength(name) >= kBufferLength) return DV_E_INVALIDARG;
    // The tests run left to right, so a shorter name is never read past its terminator. Any length
    // but two is a plain "no", not an error.
    if (name[0] == 0 || name[1] == 0 || name[2] != 0) return DV_S_FALSE;
    // The search range includes low and excludes high. It shrinks at every step, so a name that is
    // not in the table ends with the two equal.
    size_t low = 0, high = sizeof kCountryCodes / sizeof kCountryCodes[0];
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const int order = ::_wcsicmp(kCountryCodes[mid], name);
        if (order == 0) return DV_S_OK;
        if (order < 0) low = mid + 1;
        else high = mid;
    }
    return DV_S_FALSE;
}

HRESULT CDomainNames::NotImplemented() { return DV_E_NOTIMPL; }

// Length is the buffer's size on entry and, on success, the domain's size with the terminator. A
// null buffer asks for that size alone, and a refused URL sets it to 0. The domain comes back in
// lower case.
HRESULT CDomainNames::GetDomainName(const wchar_t* url, wchar_t* buffer, DWORD* length) {
    if (!length) {
        DV_TRACE_ERROR(MsgNoLengthOutput);
        return DV_E_INVALIDARG;
    }
    // Kept aside because the failures and HandOut overwrite the caller's length, while the size
    // check at the end still needs the buffer's real size.
    const DWORD given = *length;
    CMemory workMemory;
    wchar_t* host = AllocateWorkBuffer(workMemory);
    if (!host) return Refuse(length, DV_E_INVALIDARG);
    // A zero-length buffer has no room even for the terminator.
    if (buffer && given >= 1) buffer[0] = 0;

    // A null URL is given the length of one that is too long, so the single test below refuses
    // both.
    const DWORD urlLength = url ? BoundedLength(url) : kBufferLength;
    if (urlLength >= kBufferLength || urlLength < 4 || ::wcsncmp(url, L"file://", 7) == 0) {
        DV_TRACE_WARNING(MsgUrlLength, urlLength);
        return Refuse(length, DV_E_INVALIDARG);
    }

    // The host is part of a text shorter than this buffer, so it fits together with its
    // terminator.
    DWORD hostLength = kBufferLength;
    HRESULT result = ExtractHostName(url, host, &hostLength);
    // Only the missing scheme leads to a second try; a URL that has a scheme but a bad authority
    // or host is refused as it stands.
    if (result == kBadFormat) {
        // No scheme: read it as a web address.
        CMemory urlMemory;
        wchar_t* withScheme = AllocateWorkBuffer(urlMemory);
        if (!withScheme || !PrefixScheme(url, urlLength, withScheme)) return Refuse(length, DV_E_INVALIDARG);
        hostLength = kBufferLength;
        result = ExtractHostName(withScheme, host, &hostLength);
    }
    if (FAILED(result)) return MapResult(result, url, length);

    if (!IsAddressLiteral(host)) {
        const int numeric = NumericAddressTest(host);
        if (numeric == WSAHOST_NOT_FOUND) return ReduceToDomain(host, hostLength, buffer, given, length);
        if (numeric != 0) {
            DV_TRACE_ERROR(MsgNumericTestFailed, host, numeric);
            return Refuse(length, DV_E_FAIL);
        }
    }
    // An address is its own domain.
    return HandOut(host, hostLength, buffer, given, length);
}

// The URLs are taken in order, and the first that fails decides the result, so a failure is never
// reported as "different".
HRESULT CDomainNames::IsSameDomain(const wchar_t* url1, const wchar_t* url2) {
    CMemory memory1, memory2;
    wchar_t* domain1 = AllocateWorkBuffer(memory1);
    wchar_t* domain2 = AllocateWorkBuffer(memory2);
    if (!domain1 || !domain2) return DV_E_INVALIDARG;
    DWORD length1 = kBufferLength, length2 = kBufferLength;
    HRESULT result = GetDomainName(url1, domain1, &length1);
    if (FAILED(result)) return result;
    result = GetDomainName(url2, domain2, &length2);
    if (FAILED(result)) return result;
    // Both lengths include the terminator, so they can be compared directly.
    return length1 == length2 && ::_wcsicmp(domain1, domain2) == 0 ? DV_S_OK : DV_S_FALSE;
}

HRESULT CDomainNames::IsInDomain(const wchar_t* url, const wchar_t* domain) {
    if (!domain || BoundedLength(domain) >= kBufferLength) {
        DV_TRACE_WARNING(MsgBadDomainArgument);
        return DV_E_INVALIDARG;
    }
    CMemory memory;
    wchar_t* urlDomain = AllocateWorkBuffer(memory);
    if (!urlDomain) return DV_E_INVALIDARG;
    DWORD length = kBufferLength;
    HRESULT result = GetDomainName(url, urlDomain, &length);
    if (FAILED(result)) return result;
    return ::_wcsicmp(domain, urlDomain) == 0 ? DV_S_OK : DV_S_FALSE;
}

} // namespace dvLib
