// Host names of URLs and their registrable domains: the host of a URL, its
// domain (the last two labels, or the last three under a two-letter country
// code), and comparisons of domains.
//
// The host is the one an HTTP stack connects to: the authority ends at the
// first '/', '?' or '#'; an authority with more than one unescaped '@', a
// host with an empty label, and a host followed by anything but a port are
// refused with E_INVALIDARG.
//
// Limits: a URL is at most 2083 characters. The extraction answers plain
// HRESULTs (S_OK, E_POINTER for a buffer too small, E_INVALIDARG, 0x8007000B
// when the text has no scheme and "//", E_FAIL, E_UNEXPECTED, E_OUTOFMEMORY);
// the domain operations answer the library's facility codes (DV_S_OK yes,
// DV_S_FALSE no, DV_E_INVALIDARG not a usable URL or host, DV_E_BUFFERTOOSMALL
// with the size needed, DV_E_FAIL). Lengths count characters; a size needed
// includes the terminator. Nothing throws to the caller.
#pragma once
#include "dvBase.h"
#include "dvObject.h"

namespace dvLib {

class CDomainNames {
public:
    enum : int {
        MaxUrlLength = 2083,
        BufferLength = 2084,  // a URL with its terminator
    };

    // ASCII classes only.
    static bool IsAlpha(wchar_t ch);
    static bool IsLower(wchar_t ch);
    static bool IsAlnum(wchar_t ch);
    static bool IsDigit(wchar_t ch);
    static bool IsHexDigit(wchar_t ch);

    // From position, past letters, digits, the characters ;?&=!*'(),$_+-.
    // and well-formed percent escapes, up to the URL's terminator; answers
    // where the scan stopped (at a malformed escape: the first character of
    // it that is not a hexadecimal digit). Null for an empty URL.
    static const wchar_t* ScanUrlCharacters(const wchar_t* position, const wchar_t* url);

    // Non-empty and made only of hexadecimal digits and ':' (an IPv6 address
    // or a name such as "cafe" that could be one).
    static bool IsAddressLiteral(const wchar_t* host);
    static bool IsAddressLiteral(const char* host);

    // length: on entry the buffer's capacity (the buffer may be null only
    // with 0), on return the host's length, or the size needed after
    // E_POINTER.
    static HRESULT ExtractHostName(const wchar_t* url, wchar_t* buffer, DWORD* length);
    static HRESULT ExtractHostName(const char* url, char* buffer, DWORD* length);
    // An extraction result as a facility code; every failure but a short
    // buffer sets the length to 0.
    static HRESULT MapResult(HRESULT result, const wchar_t* url, DWORD* length);

    // DV_S_OK for a two-letter country code in any case, DV_S_FALSE for
    // other names, DV_E_INVALIDARG for null or a name of 2084 characters.
    static HRESULT IsCountryCodeDomain(const wchar_t* name);
    // Always DV_E_NOTIMPL.
    static HRESULT NotImplemented();

    // The URL's domain in lower case. buffer may be null for a size query;
    // length: on entry the buffer's capacity, on return the size needed
    // (0 after a failure other than DV_E_BUFFERTOOSMALL).
    static HRESULT GetDomainName(const wchar_t* url, wchar_t* buffer, DWORD* length);
    // DV_S_OK when both URLs have one domain, else DV_S_FALSE; the first
    // failure to find a domain is answered as it is.
    static HRESULT IsSameDomain(const wchar_t* url1, const wchar_t* url2);
    // DV_S_OK when the URL's domain is the one given (any case).
    static HRESULT IsInDomain(const wchar_t* url, const wchar_t* domain);

private:
    CDomainNames() = delete;
};

} // namespace dvLib
