// Test support: what a CSocketAddress holds, read through its data layout
// (the 128 address bytes, the valid flag, the host name string), for the
// host name that only a reverse lookup would otherwise hand out.
#pragma once
#include "dvSocket.h"

namespace testing_support {

inline SOCKADDR_STORAGE& AddressBytes(dvLib::CSocketAddress& a) { return reinterpret_cast<SOCKADDR_STORAGE&>(a); }
inline const SOCKADDR_STORAGE& AddressBytes(const dvLib::CSocketAddress& a) {
    return reinterpret_cast<const SOCKADDR_STORAGE&>(a);
}

// The host name as stored, without the lookup that GetHostName makes.
inline const wchar_t* StoredHostName(const dvLib::CSocketAddress& a) {
    struct Layout {
        SOCKADDR_STORAGE address;
        bool valid;
        const wchar_t* name; // the string's one member: its text
    };
    static_assert(sizeof(Layout) == sizeof(dvLib::CSocketAddress), "the address's layout");
    return reinterpret_cast<const Layout&>(a).name;
}

} // namespace testing_support
