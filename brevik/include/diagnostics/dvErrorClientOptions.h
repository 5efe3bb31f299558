// The options that govern error instances: whether logical failures are
// recorded and dumped, where instance files go, the product they are filed
// under, and the program started for each stored report. They live in one
// registry key, HKEY_LOCAL_MACHINE\<isolation root>\Druvan\Debug\ErrorClient,
// in the 32-bit view on 64-bit Windows:
//   ProductName, ProductVersion, Directory, LogicalFailureCallback
//       REG_SZ (REG_EXPAND_SZ is read as stored, tokens unexpanded)
//   LogLogicalFailures, DumpOnLogicalFailure, CallbackOnLogicalFailure
//       REG_DWORD, non-zero is true
//   DumpType  REG_DWORD, a minidump type
// A value that is missing or of another type keeps its default. The key's
// "MaxDumpsPerBucket" is not part of the record: the bucket logic reads it
// itself. A record has no lock; one thread uses it at a time.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CErrorClientOptions {
    DV_DECLARE_ALLOCATORS();

public:
    // A reset record.
    CErrorClientOptions();
    ~CErrorClientOptions();
    // Every field; a record assigned to itself stays as it is.
    CErrorClientOptions& operator=(const CErrorClientOptions& other);

    // Every text empty, every flag false, DumpType 0 (inside the library
    // only: not exported).
    void Reset();
    // Starts from the reset record. When the key exists, the texts and
    // DumpType are read, and the flags with their defaults when missing:
    // LogLogicalFailures true, the two others false; so logging is on only
    // where the key exists. A missing key is no failure; without an
    // isolation root nothing is read and the answer is false.
    bool Load();
    // Writes all eight values (the flags as 0 or 1), creating the key when
    // needed; every value is attempted, and the answer is true only when all
    // were written. False without an isolation root.
    bool Save();

    CStringW m_strProductName;
    CStringW m_strProductVersion;
    // The root of the dump-bucket folders; may hold path tokens, expanded
    // when used.
    CStringW m_strDirectory;
    bool m_bLogLogicalFailures;
    bool m_bDumpOnLogicalFailure;
    DWORD m_dwDumpType;
    bool m_bCallbackOnLogicalFailure;
    // The program, optionally quoted and with arguments.
    CStringW m_strLogicalFailureCallback;
};

} // namespace dvLib
