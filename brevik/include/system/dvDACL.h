// Fixed access lists for the objects the library and its hosts create: a
// list of entries turned into an ACL, an absolute security descriptor that
// holds it as its DACL, and SECURITY_ATTRIBUTES that point at the descriptor,
// ready for CreateFileW, CreateMutexW, CreateEventW and the like.
//
// A subclass chooses the entries by overriding AddEntries; Create asks it
// afresh each time. A plain CDACL has no entries: an empty DACL, which
// denies all access. Until a Create succeeds both getters answer null, and a
// caller then creates its objects with default security.
//
// The attributes point at the object's own descriptor, and the descriptor at
// the object's own ACL: keep the object alive while they are in use. For the
// same reason the family cannot be copied.
#pragma once
#include "dvBase.h"
#include <vector>

namespace dvLib {

class CDACL {
    DV_DECLARE_ALLOCATORS();

public:
    CDACL();
    virtual ~CDACL();

    // Reset, AddEntries, then the ACL, descriptor and attributes. FALSE (both
    // getters null) when AddEntries refuses, memory runs out or the system
    // refuses the ACL.
    virtual BOOL Create();
    // Both getters null, no entries.
    virtual void Reset();
    // Adds the entries of the list; TRUE when all went in.
    virtual BOOL AddEntries();

    // Not inheritable; null before a successful Create.
    LPSECURITY_ATTRIBUTES GetSecurityAttributes() const;
    PSECURITY_DESCRIPTOR GetSecurityDescriptor() const;

protected:
    // One entry at the end of the list, ACE flags 0. aceType:
    // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE. FALSE for another
    // type or an invalid SID; throws std::bad_alloc when memory runs out.
    BOOL AddEntry(BYTE aceType, PSID sid, ACCESS_MASK mask);
    // The entry for a well-known SID (WinWorldSid and the like).
    BOOL AddEntry(BYTE aceType, WELL_KNOWN_SID_TYPE sidType, ACCESS_MASK mask);

private:
    CDACL(const CDACL&) = delete;
    CDACL& operator=(const CDACL&) = delete;

    struct CEntry {
        BYTE aceType;
        BYTE aceFlags;
        ACCESS_MASK mask;
        BYTE sid[SECURITY_MAX_SID_SIZE];
    };

    std::vector<CEntry> m_dacl;
    // The ACL built from m_dacl, kept for the descriptor that points at it.
    std::vector<BYTE> m_acl;
    SECURITY_DESCRIPTOR m_securityDescriptor;
    SECURITY_ATTRIBUTES m_securityAttributes;
    LPSECURITY_ATTRIBUTES m_pSecurityAttributes;
    PSECURITY_DESCRIPTOR m_pSecurityDescriptor;
};

// Full control for Administrators and LocalSystem; first of all, everyone is
// denied DELETE, WRITE_DAC and WRITE_OWNER.
class CAdministratorDACL : public CDACL {
    DV_DECLARE_ALLOCATORS();

public:
    CAdministratorDACL();
    virtual ~CAdministratorDACL();
    virtual BOOL AddEntries();
};

// Full access for everyone, bar DELETE, WRITE_DAC and WRITE_OWNER, which are
// denied first; on Windows 8 and later the same pair of entries again for app
// containers with the capability S-1-15-3-4096.
class CEveryoneDACL : public CDACL {
    DV_DECLARE_ALLOCATORS();

public:
    CEveryoneDACL();
    virtual ~CEveryoneDACL();
    virtual BOOL AddEntries();
};

} // namespace dvLib
