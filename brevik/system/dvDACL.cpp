/*
 * Builds a Windows security descriptor, and the attributes that carry it, from a list of allow and
 * deny entries. Create drives the work: Reset empties the list, AddEntries fills it through
 * AddEntry, then the entries are packed into one ACL and the descriptor is pointed at it. The
 * descriptor refers to ACL bytes held by the object and the attributes refer to the descriptor, so
 * the object must outlive their use. The derived lists differ in what their AddEntries puts in.
 */
#include "dvDACL.h"
#include "dvCatch.h"
#include "dvOSInfo.h"
#include "dvTraceProvider.h"
#include <stddef.h>
#include <string.h>

// {93c8f95c-e914-43ee-9cf8-aa1647fb3835}
DV_TRACE_UNIT(0x93c8f95c, 0xe914, 0x43ee, 0x9c, 0xf8, 0xaa, 0x16, 0x47, 0xfb, 0x38, 0x35);
DV_SOURCE_UNIT("dvDACL.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgEntriesRefused = 10,
    MsgAclTooLarge = 11,
    MsgAclFailed = 12,
    MsgAceFailed = 13,
    MsgDescriptorFailed = 14,
    MsgBadEntry = 15,
    MsgWellKnownSidFailed = 16,
    MsgDenyEntryFailed = 17,
    MsgAllowEntryFailed = 18,
    MsgCapabilityEntryFailed = 19,
    MsgCapabilityEntriesAdded = 20,
    MsgCapabilityEntriesSkipped = 21,
};

// DELETE | WRITE_DAC | WRITE_OWNER: nobody may remove the object or take it
// over, whatever the allow entries after it grant.
const ACCESS_MASK kProtectedRights = DELETE | WRITE_DAC | WRITE_OWNER;

// The catch pair of the lists' AddEntries: out of memory fails the list.
template <typename Body> BOOL CatchingAdd(Body body) {
    // Entries added before a throw stay in the list; the FALSE makes Create give up before packing
    // them, and its next Reset drops them.
    CExceptionInfo info;
    try {
        return body();
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// The bytes of an ACE of either kind, its SID included.
DWORD AceSize(PSID sid) { return (DWORD)offsetof(ACCESS_ALLOWED_ACE, SidStart) + ::GetLengthSid(sid); }

} // namespace

// ------------------------------------------------------------------ CDACL

DV_IMPLEMENT_ALLOCATORS(CDACL)

CDACL::CDACL()
    : m_securityDescriptor(), m_securityAttributes(), m_pSecurityAttributes(nullptr),
      m_pSecurityDescriptor(nullptr) {}

CDACL::~CDACL() {}

// A repeated call rewrites the same descriptor and frees the previous ACL, so nothing may still be
// using the earlier pointers while it runs.
BOOL CDACL::Create() {
    CExceptionInfo info;
    try {
        Reset();
        if (!AddEntries()) {
            DV_TRACE_ERROR(MsgEntriesRefused);
            return FALSE;
        }
        // An ACL counts its bytes in a WORD.
        size_t size = sizeof(ACL);
        // For the administrators' list this gives 8 for the header, 20 for Everyone, 24 for
        // Administrators and 20 for the system account: 72 bytes.
        for (CEntry& entry : m_dacl) size += AceSize(entry.sid);
        if (size > MAXWORD) {
            DV_TRACE_ERROR(MsgAclTooLarge, (ULONG)m_dacl.size());
            return FALSE;
        }
        std::vector<BYTE> buffer(size);
        PACL acl = reinterpret_cast<PACL>(buffer.data());
        if (!::InitializeAcl(acl, (DWORD)size, ACL_REVISION)) {
            DV_TRACE_ERROR(MsgAclFailed, ::GetLastError());
            return FALSE;
        }
        // ACEs are appended in list order and nothing sorts them. Access checks read them from the
        // front, so AddEntries has to put a deny entry before the allow entries it limits.
        for (CEntry& entry : m_dacl) {
            BOOL added = entry.aceType == ACCESS_DENIED_ACE_TYPE
                             ? ::AddAccessDeniedAceEx(acl, ACL_REVISION, entry.aceFlags, entry.mask, entry.sid)
                             : ::AddAccessAllowedAceEx(acl, ACL_REVISION, entry.aceFlags, entry.mask, entry.sid);
            if (!added) {
                DV_TRACE_ERROR(MsgAceFailed, ::GetLastError(), (ULONG)entry.aceType, entry.mask);
                return FALSE;
            }
        }
        // Swapping keeps the bytes where they are: acl stays valid.
        m_acl.swap(buffer);
        // The descriptor stores the address of the ACL, not a copy, which is why the bytes were
        // moved into the member first. TRUE marks the DACL as present, FALSE as not defaulted.
        if (!::InitializeSecurityDescriptor(&m_securityDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&m_securityDescriptor, TRUE, acl, FALSE)) {
            DV_TRACE_ERROR(MsgDescriptorFailed, ::GetLastError());
            return FALSE;
        }
        m_securityAttributes.nLength = sizeof m_securityAttributes;
        m_securityAttributes.lpSecurityDescriptor = &m_securityDescriptor;
        m_securityAttributes.bInheritHandle = FALSE;
        // Set last, so that after a failure at an earlier step both getters still return the null
        // that Reset left.
        m_pSecurityAttributes = &m_securityAttributes;
        m_pSecurityDescriptor = &m_securityDescriptor;
        return TRUE;
    }
    // The entry list and the ACL come from operator new: std::bad_alloc must
    // not leave an exported operation, so both kinds are caught.
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

void CDACL::Reset() {
    m_pSecurityAttributes = nullptr;
    m_pSecurityDescriptor = nullptr;
    m_dacl.clear();
}

// With no entries added, Create still succeeds and yields an empty DACL, which grants nobody
// access; that is the opposite of a null DACL.
BOOL CDACL::AddEntries() { return TRUE; }

// Null until Create succeeds. Windows takes null attributes as default security, so check Create's
// result before passing this on.
LPSECURITY_ATTRIBUTES CDACL::GetSecurityAttributes() const { return m_pSecurityAttributes; }

PSECURITY_DESCRIPTOR CDACL::GetSecurityDescriptor() const { return m_pSecurityDescriptor; }

BOOL CDACL::AddEntry(BYTE aceType, PSID sid, ACCESS_MASK mask) {
    // The order matters: the SID's length is defined only for a valid SID, and the length limit
    // keeps the copy below within the entry's own array.
    if ((aceType != ACCESS_ALLOWED_ACE_TYPE && aceType != ACCESS_DENIED_ACE_TYPE) || !sid || !::IsValidSid(sid) ||
        ::GetLengthSid(sid) > SECURITY_MAX_SID_SIZE) {
        DV_TRACE_ERROR(MsgBadEntry, (ULONG)aceType, mask);
        return FALSE;
    }
    // The entry holds its own copy of the SID, so callers may pass one from their stack, as the
    // overload below does.
    CEntry entry = {};
    entry.aceType = aceType;
    entry.aceFlags = 0;
    entry.mask = mask;
    ::CopySid(sizeof entry.sid, entry.sid, sid);
    m_dacl.push_back(entry);
    return TRUE;
}

BOOL CDACL::AddEntry(BYTE aceType, WELL_KNOWN_SID_TYPE sidType, ACCESS_MASK mask) {
    // The byte array gives room for the longest SID, the SID member the alignment.
    union {
        SID sid;
        BYTE bytes[SECURITY_MAX_SID_SIZE];
    } buffer;
    DWORD size = sizeof buffer;
    if (!::CreateWellKnownSid(sidType, nullptr, &buffer.sid, &size)) {
        DV_TRACE_ERROR(MsgWellKnownSidFailed, (ULONG)sidType, ::GetLastError());
        return FALSE;
    }
    return AddEntry(aceType, &buffer.sid, mask);
}

// ----------------------------------------------------- CAdministratorDACL

DV_IMPLEMENT_ALLOCATORS(CAdministratorDACL)

CAdministratorDACL::CAdministratorDACL() {}
CAdministratorDACL::~CAdministratorDACL() {}

BOOL CAdministratorDACL::AddEntries() {
    return CatchingAdd([this] {
        BOOL result = TRUE;
        if (!AddEntry(ACCESS_DENIED_ACE_TYPE, WinWorldSid, kProtectedRights)) {
            DV_TRACE_ERROR(MsgDenyEntryFailed);
            result = FALSE;
        }
        // Runs even after the deny entry failed, so one pass traces both failures; result stays
        // FALSE and Create refuses the list.
        if (!AddEntry(ACCESS_ALLOWED_ACE_TYPE, WinBuiltinAdministratorsSid, GENERIC_ALL) ||
            !AddEntry(ACCESS_ALLOWED_ACE_TYPE, WinLocalSystemSid, GENERIC_ALL)) {
            DV_TRACE_ERROR(MsgAllowEntryFailed);
            result = FALSE;
        }
        return result;
    });
}

// ---------------------------------------------------------- CEveryoneDACL

DV_IMPLEMENT_ALLOCATORS(CEveryoneDACL)

CEveryoneDACL::CEveryoneDACL() {}
CEveryoneDACL::~CEveryoneDACL() {}

BOOL CEveryoneDACL::AddEntries() {
    return CatchingAdd([this] {
        BOOL result = TRUE;
        // Must come before the allow entry for the same SID: GENERIC_ALL would otherwise grant the
        // protected rights first.
        if (!AddEntry(ACCESS_DENIED_ACE_TYPE, WinWorldSid, kProtectedRights)) {
            DV_TRACE_ERROR(MsgDenyEntryFailed);
            result = FALSE;
        }
        if (!AddEntry(ACCESS_ALLOWED_ACE_TYPE, WinWorldSid, GENERIC_ALL)) {
            DV_TRACE_ERROR(MsgAllowEntryFailed);
            result = FALSE;
        }
        // App containers exist from Windows 8 on; before that the two entries above are the whole
        // list.
        if (!COSInfo::IsWindows8(true)) {
            DV_TRACE_INFO(MsgCapabilityEntriesSkipped);
            return result;
        }
        // App containers that hold this one capability reach the object too.
        // Without these entries the object still works for everybody else,
        // so a failure here does not fail the list.
        DV_TRACE_INFO(MsgCapabilityEntriesAdded);
        union {
            SID sid;
            BYTE bytes[SECURITY_MAX_SID_SIZE];
        } capability;
        // InitializeSid sets the count of sub-authorities but not their values, so both are
        // written before the SID is used. The result is S-1-15-3-4096.
        SID_IDENTIFIER_AUTHORITY appPackage = SECURITY_APP_PACKAGE_AUTHORITY;
        ::InitializeSid(&capability.sid, &appPackage, 2);
        *::GetSidSubAuthority(&capability.sid, 0) = SECURITY_CAPABILITY_BASE_RID;
        *::GetSidSubAuthority(&capability.sid, 1) = 4096;
        if (!AddEntry(ACCESS_DENIED_ACE_TYPE, &capability.sid, kProtectedRights))
            DV_TRACE_WARNING(MsgCapabilityEntryFailed, (ULONG)ACCESS_DENIED_ACE_TYPE);
        if (!AddEntry(ACCESS_ALLOWED_ACE_TYPE, &capability.sid, GENERIC_ALL))
            DV_TRACE_WARNING(MsgCapabilityEntryFailed, (ULONG)ACCESS_ALLOWED_ACE_TYPE);
        return result;
    });
}

} // namespace dvLib
