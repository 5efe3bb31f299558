// The access lists, read back through the system's own SDDL converter, and
// through a mutex created with them: the descriptor the kernel keeps.
#include "dvDACL.h"
#include "dvKernelSync.h"
#include "dvOSInfo.h"
#include "dvSingleInstance.h"
#include "process_runner.h"
#include "registry_witness.h"
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <memory>
#include <string>

using namespace dvLib;

namespace {

// Gives the descriptor's DACL as SDDL text. A failed conversion comes back as text holding the
// error code, so a comparison with an expected list fails and shows the reason.
std::wstring Sddl(PSECURITY_DESCRIPTOR descriptor) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return L"<no SDDL: " + std::to_wstring(GetLastError()) + L">";
    // The converter allocates the text with LocalAlloc, so it is copied before LocalFree releases
    // it.
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// The number of entries in the descriptor's DACL, or -1.
int AceCount(PSECURITY_DESCRIPTOR descriptor) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ACL_SIZE_INFORMATION size = {};
    // A missing or null DACL gives -1, not 0: those let everyone in, while a present DACL without
    // entries lets no one in.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || !acl ||
        !GetAclInformation(acl, &size, sizeof size, AclSizeInformation))
        return -1;
    return (int)size.AceCount;
}

// What the kernel keeps of the DACL of a mutex created with the attributes,
// through the library's own CMutex.
std::wstring MutexSddl(LPSECURITY_ATTRIBUTES security) {
    // The process id and this counter make each name new. Creating a mutex under a name in use
    // would open the existing object and ignore the attributes, so an earlier list would be read
    // back.
    static LONG s_names;
    const std::wstring name =
        L"brevik_dacl_" + brevik_test::Pid() + L"_" + std::to_wstring(InterlockedIncrement(&s_names));
    CMutex mutex;
    if (!mutex.Create(security, FALSE, name.c_str())) return L"<no mutex>";
    PSECURITY_DESCRIPTOR kept = nullptr;
    if (GetSecurityInfo(mutex.GetHandle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                        nullptr, &kept) != ERROR_SUCCESS)
        return L"<no security info>";
    std::wstring result = Sddl(kept);
    // GetSecurityInfo allocates the descriptor for its caller, so it is freed once the text has
    // been made.
    LocalFree(kept);
    return result;
}

// Entries are tested in order and the first that names a requested right decides it, so each deny
// must stand before its allow. WD is write-DAC in the rights field and Everyone in the trustee
// field.
const wchar_t kEveryoneWin8[] = L"D:(D;;SDWDWO;;;WD)(A;;GA;;;WD)(D;;SDWDWO;;;S-1-15-3-4096)(A;;GA;;;S-1-15-3-4096)";

// ----------------------------------------------------------------- the child
// The same program, started with "--dv-child everyone" under a name that Wine
// reports as Windows 8, prints whether it sees Windows 8 and the everyone
// list as built and as a mutex keeps it.
int RunChildIfAsked() {
    if (!wcsstr(GetCommandLineW(), L"--dv-child everyone")) return 0;
    CEveryoneDACL dacl;
    BOOL created = dacl.Create();
    // The test compares this output as a whole, so the fields, the single spaces and the absence
    // of a line end must stay in step with its expected text.
    printf("win8=%d created=%d aces=%d %ls %ls", (int)COSInfo::IsWindows8(true), (int)created,
           created ? AceCount(dacl.GetSecurityDescriptor()) : -1,
           created ? Sddl(dacl.GetSecurityDescriptor()).c_str() : L"-", MutexSddl(dacl.GetSecurityAttributes()).c_str());
    // ExitProcess skips the C runtime's normal exit, so the buffered line is flushed first.
    fflush(stdout);
    ExitProcess(0);
}
// Initialising this runs the child's work before main, so no test starts in the child. The
// function may rely only on what is initialised by then, not on objects set up further down.
const int s_child = RunChildIfAsked();

// ----------------------------------------------------------------- the lists

struct ListCase {
    const char* name;
    std::unique_ptr<CDACL> (*make)();
    const wchar_t* sddl;
    int aces;
};

// In the administrators' list the deny for Everyone also covers BA and SY: a request for write-DAC
// from either stops at the first entry, despite the GA that follows. The single-instance list
// leaves SD out of its deny, so Everyone may delete.
const ListCase kLists[] = {
    {"CDACL", [] { return std::unique_ptr<CDACL>(new CDACL); }, L"D:", 0},
    {"CAdministratorDACL", [] { return std::unique_ptr<CDACL>(new CAdministratorDACL); },
     L"D:(D;;SDWDWO;;;WD)(A;;GA;;;BA)(A;;GA;;;SY)", 3},
    {"CEveryoneDACL", [] { return std::unique_ptr<CDACL>(new CEveryoneDACL); }, L"D:(D;;SDWDWO;;;WD)(A;;GA;;;WD)", 2},
    {"CSingleInstanceDACL", [] { return std::unique_ptr<CDACL>(new CSingleInstanceDACL); },
     L"D:(D;;WDWO;;;WD)(A;;GA;;;WD)", 2},
};

TEST(Dacl, EachListBuildsItsEntriesInOrder) {
    ASSERT_FALSE(COSInfo::IsWindows8(true)) << "the everyone list below is the one before Windows 8";
    for (const ListCase& c : kLists) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDACL> dacl = c.make();
        EXPECT_EQ(nullptr, dacl->GetSecurityAttributes());
        EXPECT_EQ(nullptr, dacl->GetSecurityDescriptor());

        ASSERT_TRUE(dacl->Create());
        LPSECURITY_ATTRIBUTES attributes = dacl->GetSecurityAttributes();
        ASSERT_NE(nullptr, attributes);
        // On 64-bit: a 4-byte length, 4 of padding, an 8-byte pointer, a 4-byte flag and 4 of
        // padding.
        EXPECT_EQ(24u, attributes->nLength);
        EXPECT_FALSE(attributes->bInheritHandle);
        ASSERT_NE(nullptr, dacl->GetSecurityDescriptor());
        EXPECT_EQ(dacl->GetSecurityDescriptor(), attributes->lpSecurityDescriptor);
        EXPECT_TRUE(IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));
        // Absolute: the descriptor points at the ACL instead of holding it.
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
        EXPECT_EQ(0, control & SE_SELF_RELATIVE);
        EXPECT_EQ(SE_DACL_PRESENT, control & SE_DACL_PRESENT);
        EXPECT_EQ(c.sddl, Sddl(attributes->lpSecurityDescriptor));
        EXPECT_EQ(c.aces, AceCount(attributes->lpSecurityDescriptor));

        // Built afresh, not on top of the first build.
        ASSERT_TRUE(dacl->Create());
        // Entries added to the first build would double the count, for example from 2 to 4.
        EXPECT_EQ(c.aces, AceCount(dacl->GetSecurityDescriptor()));
        EXPECT_EQ(c.sddl, Sddl(dacl->GetSecurityDescriptor()));

        dacl->Reset();
        EXPECT_EQ(nullptr, dacl->GetSecurityAttributes());
        EXPECT_EQ(nullptr, dacl->GetSecurityDescriptor());
    }
}

TEST(Dacl, AMutexCreatedWithTheAttributesKeepsTheList) {
    for (const ListCase& c : kLists) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDACL> dacl = c.make();
        ASSERT_TRUE(dacl->Create());
        EXPECT_EQ(c.sddl, MutexSddl(dacl->GetSecurityAttributes()));
    }
}

TEST(Dacl, OnWindows8TheEveryoneListAddsTheCapabilityPair) {
    testing_support::RenamedProgram win8(L"brevik_dacl.exe", L"brevik_dacl_win8_" + brevik_test::Pid() + L".exe",
                                         L"Version", L"win8");
    std::string output;
    ASSERT_EQ(0, win8.Run(L"--dv-child everyone", output));
    const std::wstring sddl(kEveryoneWin8);
    // Copying character by character is enough because SDDL text is plain ASCII.
    const std::string expected(sddl.begin(), sddl.end());
    // The list is expected twice: first as built, then as the mutex keeps it.
    EXPECT_EQ("win8=1 created=1 aces=4 " + expected + " " + expected, output);
}

// A list whose entries can be refused, or whose AddEntries throws, and
// otherwise the everyone list.
class ScriptedDACL : public CEveryoneDACL {
public:
    enum Mode { Normal, Refuse, ThrowBadAlloc, ThrowAtl } mode = Normal;
    // Create reaches this override through the virtual call, so changing the mode between two
    // calls scripts the outcome of the next one.
    BOOL AddEntries() override {
        switch (mode) {
        case Refuse: return FALSE;
        case ThrowBadAlloc: throw std::bad_alloc();
        case ThrowAtl: AtlThrow(E_OUTOFMEMORY);
        default: return CEveryoneDACL::AddEntries();
        }
    }
};

TEST(Dacl, AFailedCreateLeavesNullPointersAndTheObjectReusable) {
    const struct {
        const char* name;
        ScriptedDACL::Mode mode;
    } failures[] = {
        {"refused", ScriptedDACL::Refuse},
        {"std::bad_alloc", ScriptedDACL::ThrowBadAlloc},
        {"CAtlException", ScriptedDACL::ThrowAtl},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        ScriptedDACL dacl;
        // The first build must succeed, so that the null pointers checked later show that the
        // failed Create cleared them and not that they were never set.
        ASSERT_TRUE(dacl.Create());
        dacl.mode = f.mode;
        // Also shows that neither exception leaves Create: both turn into FALSE.
        EXPECT_FALSE(dacl.Create());
        EXPECT_EQ(nullptr, dacl.GetSecurityAttributes());
        EXPECT_EQ(nullptr, dacl.GetSecurityDescriptor());

        dacl.mode = ScriptedDACL::Normal;
        ASSERT_TRUE(dacl.Create());
        // Comparing the whole text shows that no entry of the earlier builds is left in front of
        // the new ones.
        EXPECT_EQ(L"D:(D;;SDWDWO;;;WD)(A;;GA;;;WD)", Sddl(dacl.GetSecurityDescriptor()));
    }
}

} // namespace
