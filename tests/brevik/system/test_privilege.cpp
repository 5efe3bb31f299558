// CPrivilege, through the import library. The token's state is read by an
// outside witness (another process that opens this one's token), so a test
// never takes the library's word for what it did to the token. Each test
// runs in a process of its own: changes to the process token stay there.
#include <gtest/gtest.h>
#include "dvPrivilege.h"
#include "privilege_witness.h"

using namespace dvLib;
using namespace testing_support;

namespace {

// The tests need an account that holds SeBackupPrivilege, such as an elevated administrator,
// because a token can only enable a privilege it already holds. Those that use it put it back to
// disabled before they end.
const wchar_t kBackup[] = L"SeBackupPrivilege";         // held, disabled
const wchar_t kChangeNotify[] = L"SeChangeNotifyPrivilege"; // held, enabled by default
const wchar_t kCreateToken[] = L"SeCreateTokenPrivilege";   // not held

// Owns a real handle to the process token for the length of a test, with the rights to query and
// adjust it. It serves the calls that take a token from the caller.
class ProcessToken {
public:
    ProcessToken() { OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &m_token); }
    ~ProcessToken() { CloseHandle(m_token); }
    HANDLE Get() const { return m_token; }

private:
    HANDLE m_token = nullptr;
};

} // namespace

TEST(Privilege, EnablesAHeldPrivilegeForTheObjectsLifetime) {
    // The starting state must be disabled; otherwise the enable below would prove nothing and a
    // correct restore would not end at 0.
    ASSERT_EQ(0, WitnessedAttributes(kBackup));
    {
        // The inner scope makes the destructor run before the last check, which is what observes
        // the restore.
        CPrivilege backup;
        ASSERT_TRUE(backup.EnableForCurrentProcess(kBackup));
        EXPECT_EQ(SE_PRIVILEGE_ENABLED, WitnessedAttributes(kBackup));
    }
    EXPECT_EQ(0, WitnessedAttributes(kBackup));
}

TEST(Privilege, EnablingWhatTheTokenLacksOrAlreadyHasLeavesItAsItWas) {
    // A token cannot gain a privilege by enabling it. AdjustTokenPrivileges returns success even
    // for one the token lacks and only sets ERROR_NOT_ALL_ASSIGNED, so the kCreateToken row fails
    // if that return value alone decides the answer. The made-up name has no LUID to look up.
    struct Case {
        const wchar_t* name;
        bool enabled;
        int attributes;  // before, during and after
    } cases[] = {
        {kCreateToken, false, kNotHeld},
        {kChangeNotify, true, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT},
        {L"SeNoSuchPrivilege", false, kNotHeld},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.attributes, WitnessedAttributes(c.name)) << c.name;
        {
            CPrivilege p;
            EXPECT_EQ(c.enabled, p.EnableForCurrentProcess(c.name)) << c.name;
        }
        // Checked after the destructor. For kChangeNotify a restore that simply disabled the
        // privilege would leave 1, the default bit alone, instead of the 3 it started with.
        EXPECT_EQ(c.attributes, WitnessedAttributes(c.name)) << c.name;
    }
}

TEST(Privilege, KeepEnabledLeavesThePrivilegeOn) {
    {
        CPrivilege backup;
        ASSERT_TRUE(backup.EnableForCurrentProcess(kBackup));
        // Must be called while the object lives, since the destructor would otherwise take the
        // privilege back at the closing brace.
        EXPECT_TRUE(backup.KeepEnabled());
    }
    EXPECT_EQ(SE_PRIVILEGE_ENABLED, WitnessedAttributes(kBackup));
    // The object has given up its restore, so the test disables the privilege itself.
    ASSERT_TRUE(SetRawAttributes(kBackup, 0));
}

TEST(Privilege, ACallersTokenIsChangedAndRestoredButNeverClosed) {
    ProcessToken token;
    HANDLE copy = nullptr;
    // The duplicate is a second handle to the same token object, not a copy of the token, so a
    // change made through it shows in the process token. With DUPLICATE_SAME_ACCESS the access
    // argument of 0 is ignored.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), token.Get(), GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    {
        CPrivilege backup;
        ASSERT_TRUE(backup.EnableOnToken(copy, kBackup));
        EXPECT_EQ(SE_PRIVILEGE_ENABLED, WitnessedAttributes(kBackup));
    }
    EXPECT_EQ(0, WitnessedAttributes(kBackup));
    EXPECT_EQ(0, RawAttributes(copy, kBackup)) << "the caller's handle still works";
    // CloseHandle succeeds only on an open handle, so this also shows that the object left
    // ownership with the caller.
    EXPECT_TRUE(CloseHandle(copy));
}

TEST(Privilege, AThreadWithoutATokenChangesTheProcessToken) {
    {
        CPrivilege backup;
        // This thread is not impersonating, so it has no token of its own and the process token is
        // the one to change. The query below has to make the same fallback.
        ASSERT_TRUE(backup.EnableForCurrentThread(kBackup));
        EXPECT_EQ(SE_PRIVILEGE_ENABLED, WitnessedAttributes(kBackup));
        bool enabled = false;
        EXPECT_TRUE(CPrivilege::IsCurrentThreadPrivilegeEnabled(kBackup, &enabled));
        EXPECT_TRUE(enabled);
    }
    EXPECT_EQ(0, WitnessedAttributes(kBackup));
}

TEST(Privilege, AnImpersonatingThreadChangesOnlyItsOwnToken) {
    // Gives the thread its own duplicate of the process token. The two are separate objects from
    // here on, so their privilege states can differ.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    HANDLE threadToken = nullptr;
    // TRUE makes the access check use the process's identity instead of the impersonated one. The
    // handle lets the test read the thread token directly, as the outside witness sees only the
    // process token.
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
    {
        CPrivilege backup;
        ASSERT_TRUE(backup.EnableForCurrentThread(kBackup));
        EXPECT_EQ(SE_PRIVILEGE_ENABLED, RawAttributes(threadToken, kBackup));
        EXPECT_EQ(0, WitnessedAttributes(kBackup));
        bool enabled = false;
        EXPECT_TRUE(CPrivilege::IsCurrentThreadPrivilegeEnabled(kBackup, &enabled));
        EXPECT_TRUE(enabled);
        // The variable still holds true from the thread query, so the false below must come from
        // this call: at this moment the thread token has the privilege on and the process token
        // has it off.
        EXPECT_TRUE(CPrivilege::IsCurrentProcessPrivilegeEnabled(kBackup, &enabled));
        EXPECT_FALSE(enabled);
    }
    // Read while the thread still impersonates, so the restore is seen on the thread token itself.
    EXPECT_EQ(0, RawAttributes(threadToken, kBackup));
    CloseHandle(threadToken);
    EXPECT_TRUE(RevertToSelf());
}

TEST(Privilege, QueriesAnswerWhetherEnabledAndWhetherTheyCouldAsk) {
    // The return value says whether the token could answer, the output whether the privilege is
    // on. A held but disabled privilege gives true and false; one not held, or an unknown name,
    // gives false and false.
    struct Case {
        const wchar_t* name;
        bool answered;
        bool enabled;
    } cases[] = {
        {kChangeNotify, true, true},
        {kBackup, true, false},
        {kCreateToken, false, false},
        {L"SeNoSuchPrivilege", false, false},
    };
    ProcessToken token;
    for (const Case& c : cases) {
        // Seeded with the opposite of the expected answer, so a call that leaves the output
        // unwritten fails. This matters most for the rows that return false, where the output must
        // still be set to false.
        bool enabled = !c.enabled;
        EXPECT_EQ(c.answered, CPrivilege::IsCurrentProcessPrivilegeEnabled(c.name, &enabled)) << c.name;
        EXPECT_EQ(c.enabled, enabled) << c.name;
        enabled = !c.enabled;
        EXPECT_EQ(c.answered, CPrivilege::IsCurrentThreadPrivilegeEnabled(c.name, &enabled)) << c.name;
        EXPECT_EQ(c.enabled, enabled) << c.name;
        enabled = !c.enabled;
        EXPECT_EQ(c.answered, CPrivilege::IsPrivilegeEnabled(token.Get(), c.name, &enabled)) << c.name;
        EXPECT_EQ(c.enabled, enabled) << c.name;
    }
}

TEST(Privilege, RefusesMissingHandlesNamesAndOutputs) {
    ProcessToken token;
    bool enabled = true;
    CPrivilege p;
    // This overload takes no token and works on one the object already has, which a new object
    // does not.
    EXPECT_FALSE(p.EnablePrivilege(kBackup)) << "no token held yet";
    EXPECT_FALSE(p.EnableOnToken(nullptr, kBackup));
    EXPECT_FALSE(p.EnableOnToken(INVALID_HANDLE_VALUE, kBackup));
    EXPECT_FALSE(p.EnableOnToken(token.Get(), nullptr));
    // INVALID_HANDLE_VALUE has no line here because it equals the pseudo-handle from
    // GetCurrentProcess and so names a real process.
    EXPECT_FALSE(p.EnableForProcess(nullptr, kBackup));
    EXPECT_FALSE(p.EnableForCurrentProcess(nullptr));
    EXPECT_FALSE(p.EnableForThread(nullptr, kBackup));
    EXPECT_FALSE(p.EnableForThread(INVALID_HANDLE_VALUE, kBackup));
    EXPECT_FALSE(p.EnableForCurrentThread(nullptr));
    EXPECT_FALSE(CPrivilege::IsPrivilegeEnabled(nullptr, kChangeNotify, &enabled));
    EXPECT_FALSE(enabled);
    // Set back to true so that the next refusal has to write false itself.
    enabled = true;
    EXPECT_FALSE(CPrivilege::IsPrivilegeEnabled(INVALID_HANDLE_VALUE, kChangeNotify, &enabled));
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(CPrivilege::IsPrivilegeEnabled(token.Get(), kChangeNotify, nullptr));
    EXPECT_FALSE(CPrivilege::IsProcessPrivilegeEnabled(nullptr, kChangeNotify, &enabled));
    EXPECT_FALSE(CPrivilege::IsThreadPrivilegeEnabled(nullptr, kChangeNotify, &enabled));
    EXPECT_FALSE(CPrivilege::IsThreadPrivilegeEnabled(INVALID_HANDLE_VALUE, kChangeNotify, &enabled));
    EXPECT_FALSE(CPrivilege::IsCurrentProcessPrivilegeEnabled(nullptr, &enabled));
    EXPECT_EQ(0, WitnessedAttributes(kBackup)) << "nothing was changed on the way";
}

// A restore used to leave the saved state in place, so every later restore
// (the destructor's too) undid enables made by others in the meantime.
TEST(Privilege, ARestoreIsAppliedOnce) {
    {
        CPrivilege backup;
        ASSERT_TRUE(backup.EnableForCurrentProcess(kBackup));
        EXPECT_TRUE(backup.Restore());
        EXPECT_EQ(0, WitnessedAttributes(kBackup));
        // Plays the part of other code that enables the privilege after the restore. A second
        // restore in the destructor would bring the final value back to 0.
        ASSERT_TRUE(SetRawAttributes(kBackup, SE_PRIVILEGE_ENABLED));
    }
    EXPECT_EQ(SE_PRIVILEGE_ENABLED, WitnessedAttributes(kBackup));
    ASSERT_TRUE(SetRawAttributes(kBackup, 0));
}

// A default privilege that has been disabled keeps its enabled-by-default
// bit: that bit alone must not count as enabled.
TEST(Privilege, ADisabledDefaultPrivilegeIsReportedDisabled) {
    // Clears only the enabled bit: the attributes go from 3 to 1.
    ASSERT_TRUE(SetRawAttributes(kChangeNotify, 0));
    ASSERT_EQ(SE_PRIVILEGE_ENABLED_BY_DEFAULT, WitnessedAttributes(kChangeNotify));
    bool enabled = true;
    EXPECT_TRUE(CPrivilege::IsCurrentProcessPrivilegeEnabled(kChangeNotify, &enabled));
    EXPECT_FALSE(enabled);
    // The attributes return from 1 to 3, and the query must follow the enabled bit back up.
    ASSERT_TRUE(SetRawAttributes(kChangeNotify, SE_PRIVILEGE_ENABLED));
    EXPECT_TRUE(CPrivilege::IsCurrentProcessPrivilegeEnabled(kChangeNotify, &enabled));
    EXPECT_TRUE(enabled);
}
