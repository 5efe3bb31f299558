// The single-instance lock: the lock file's name and folder, the refusals,
// and holders in other processes (one that is killed, several that race).
#include "dvPathExpansion.h"
#include "dvSingleInstance.h"
#include "process_runner.h"
#include "registry_witness.h"
#include <gtest/gtest.h>
#include <shellapi.h>
#include <string>
#include <vector>

using namespace dvLib;

namespace {

const wchar_t kProgram[] = L"brevik_single_instance.exe";

// A lock whose folder is the caller's, or that cannot name one.
class FolderLock : public CSingleInstance {
public:
    explicit FolderLock(const std::wstring& folder) : m_folder(folder) {}
    bool refuse = false;
    BOOL GetLockDirectory(CStringW& path) override {
        if (refuse) return FALSE;
        path = m_folder.c_str();
        return TRUE;
    }

private:
    std::wstring m_folder;
};

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring Session() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return std::to_wstring(session);
}

// ----------------------------------------------------------------- the child
// The same program, started with "--dv-child", plays another process:
//   hold FOLDER NAME READY      locks NAME, signals the event READY and waits
//                               to be killed;
//   race FOLDER NAME BASE       says it is ready (semaphore BASE_ready), waits
//                               for BASE_go, tries NAME, says so (semaphore
//                               BASE_tried), waits for BASE_release and exits
//                               with 1 when it held the lock, 2 when refused
//                               with a sharing violation, 100 + the error
//                               otherwise.
HANDLE OpenNamed(const std::wstring& name, bool semaphore) {
    return semaphore ? OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str())
                     : OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
}

int RunChildIfAsked() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count != 6 || wcscmp(argv[1], L"--dv-child") != 0) {
        LocalFree(argv);
        return 0;
    }
    const std::wstring mode = argv[2], name = argv[4], base = argv[5];
    FolderLock lock(argv[3]);
    if (mode == L"hold") {
        if (!lock.Lock(name.c_str(), CSingleInstance::SessionScope)) ExitProcess(3);
        SetEvent(OpenNamed(base, false));
        Sleep(60000);
        ExitProcess(4);
    }
    HANDLE ready = OpenNamed(base + L"_ready", true), go = OpenNamed(base + L"_go", false),
           tried = OpenNamed(base + L"_tried", true), release = OpenNamed(base + L"_release", false);
    if (!ready || !go || !tried || !release) ExitProcess(5);
    ReleaseSemaphore(ready, 1, nullptr);
    if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) ExitProcess(6);
    const BOOL locked = lock.Lock(name.c_str(), CSingleInstance::SessionScope);
    ReleaseSemaphore(tried, 1, nullptr);
    WaitForSingleObject(release, 20000);
    ExitProcess(locked ? 1 : lock.GetLastError() == ERROR_SHARING_VIOLATION ? 2 : 100 + lock.GetLastError());
}
const int s_child = RunChildIfAsked();

// ---------------------------------------------------------------- the tests

// A folder of this test's own, removed with everything in it afterwards.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + L"brevik_lock_" + brevik_test::Pid();
        brevik_test::RemovePlacedFiles(folder);
        brevik_test::MakeFolders(folder);
    }
    void TearDown() override {
        CPathExpansion::SetCallback(NULL);
        brevik_test::RemovePlacedFiles(folder);
    }
    // The lock file of a name as the lock spells it: "_" + name + session.
    std::wstring LockFile(const std::wstring& spelled) const { return folder + L"\\_lck\\_" + spelled; }

    std::wstring folder;
};

TEST_F(SingleInstance, NamesAreCheckedBeforeAnythingIsCreated) {
    const struct {
        const char* what;
        const wchar_t* name;
    } refused[] = {
        {"null", nullptr},        {"empty", L""},           {"blanks", L" \t \r\n "},  {"quote", L"a\"b"},
        {"asterisk", L"a*b"},     {"slash", L"a/b"},        {"colon", L"C:App"},       {"less", L"a<b"},
        {"greater", L"a>b"},      {"question", L"a?b"},     {"bar", L"a|b"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        FolderLock lock(folder);
        EXPECT_FALSE(lock.Lock(c.name, CSingleInstance::SessionScope));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), lock.GetLastError());
        EXPECT_FALSE(lock.IsLocked());
    }
    EXPECT_FALSE(Exists(folder + L"\\_lck"));
}

TEST_F(SingleInstance, TheLockFileIsNamedAfterTheNameAndTheScope) {
    const struct {
        const wchar_t* name;
        int scope;
        std::wstring fileName;
    } cases[] = {
        {L"App", CSingleInstance::SessionScope, L"App" + Session()},
        {L"App", CSingleInstance::MachineScope, L"AppG"},
        {L"App", 2, L"App" + Session()},
        {L"  Team\\App\t", CSingleInstance::SessionScope, L"Team_App" + Session()},
        {L"\\\\server\\share\\", CSingleInstance::MachineScope, L"__server_share_G"},
    };
    ASSERT_FALSE(Exists(folder + L"\\_lck"));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fileName));
        FolderLock lock(folder);
        ASSERT_TRUE(lock.Lock(c.name, c.scope));
        EXPECT_TRUE(lock.IsLocked());
        const DWORD attributes = GetFileAttributesW(LockFile(c.fileName).c_str());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
        EXPECT_EQ(DWORD(FILE_ATTRIBUTE_HIDDEN), attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
        EXPECT_TRUE(lock.Unlock());
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(Exists(LockFile(c.fileName)));
    }
    // The folder stays for the next holder.
    EXPECT_NE(0u, GetFileAttributesW((folder + L"\\_lck").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(SingleInstance, SessionAndMachineLocksOfOneNameAreIndependent) {
    FolderLock session(folder), machine(folder);
    ASSERT_TRUE(session.Lock(L"App", CSingleInstance::SessionScope));
    ASSERT_TRUE(machine.Lock(L"App", CSingleInstance::MachineScope));
    EXPECT_TRUE(Exists(LockFile(L"App" + Session())));
    EXPECT_TRUE(Exists(LockFile(L"AppG")));
}

std::wstring g_dataFolder;
BOOL DataIsTestFolder(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvdata") != 0) return FALSE;
    value = g_dataFolder.c_str();
    return TRUE;
}
BOOL KnowsNothing(const wchar_t*, CStringW&) { return FALSE; }

TEST_F(SingleInstance, TheLockFolderIsBelowTheDataFolder) {
    g_dataFolder = folder + L"\\Data\\";
    CPathExpansion::SetCallback(DataIsTestFolder);
    {
        CSingleInstance lock;
        ASSERT_TRUE(lock.Lock(L"App", CSingleInstance::MachineScope));
        EXPECT_TRUE(Exists(folder + L"\\Data\\_lck\\_AppG"));
    }
    // The destructor unlocks.
    EXPECT_FALSE(Exists(folder + L"\\Data\\_lck\\_AppG"));

    CPathExpansion::SetCallback(KnowsNothing);
    CSingleInstance lock;
    EXPECT_FALSE(lock.Lock(L"App", CSingleInstance::MachineScope));
    EXPECT_EQ(DWORD(ERROR_INTERNAL_ERROR), lock.GetLastError());
}

TEST_F(SingleInstance, AFolderThatCannotBeHadFails) {
    FolderLock refusing(folder);
    refusing.refuse = true;
    EXPECT_FALSE(refusing.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_EQ(DWORD(ERROR_INTERNAL_ERROR), refusing.GetLastError());

    // A file where the folder should be.
    const std::wstring blocker = folder + L"\\blocker";
    brevik_test::WriteFileBytes(blocker, "x", 1);
    FolderLock blocked(blocker);
    EXPECT_FALSE(blocked.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), blocked.GetLastError());
    EXPECT_FALSE(blocked.IsLocked());

    // Missing folders on the way are made.
    FolderLock deep(folder + L"\\a\\b");
    EXPECT_TRUE(deep.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_TRUE(Exists(folder + L"\\a\\b\\_lck\\_App" + Session()));
}

// Something the lock may not open for writing stands at the lock file's
// path (here a folder: Wine refuses its open with 5, as Windows does): the
// lock tries it read-only without deleting it on close, and when that fails
// too, it reports access denied and leaves it where it stands.
TEST_F(SingleInstance, WhatStandsAtTheLockFilesPathIsNeverTaken) {
    brevik_test::MakeFolders(LockFile(L"App" + Session()) + L"\\inside");
    FolderLock lock(folder);
    EXPECT_FALSE(lock.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), lock.GetLastError());
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(Exists(LockFile(L"App" + Session()) + L"\\inside"));

    // Other names lock beside it, and the name itself once it is gone.
    FolderLock other(folder);
    EXPECT_TRUE(other.Lock(L"Other", CSingleInstance::SessionScope));
    ASSERT_TRUE(RemoveDirectoryW((LockFile(L"App" + Session()) + L"\\inside").c_str()));
    ASSERT_TRUE(RemoveDirectoryW(LockFile(L"App" + Session()).c_str()));
    EXPECT_TRUE(lock.Lock(L"App", CSingleInstance::SessionScope));
}

TEST_F(SingleInstance, AHeldNameIsRefusedUntilItsHolderLetsGo) {
    FolderLock first(folder), second(folder);
    ASSERT_TRUE(first.Lock(L"App", CSingleInstance::SessionScope));

    EXPECT_FALSE(second.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), second.GetLastError());
    EXPECT_FALSE(second.IsLocked());

    // The holder asking again is refused and keeps what it has.
    EXPECT_FALSE(first.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_FALSE(first.Lock(L"Other", CSingleInstance::SessionScope));
    EXPECT_TRUE(first.IsLocked());
    EXPECT_EQ(0u, first.GetLastError());
    EXPECT_FALSE(Exists(LockFile(L"Other" + Session())));
    EXPECT_FALSE(second.Lock(L"App", CSingleInstance::SessionScope));

    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(Exists(LockFile(L"App" + Session())));
    EXPECT_TRUE(first.Unlock());
    EXPECT_TRUE(second.Lock(L"App", CSingleInstance::SessionScope));
    // The success clears the refusal it follows.
    EXPECT_EQ(0u, second.GetLastError());
}

TEST_F(SingleInstance, AKilledHolderFreesTheName) {
    const std::wstring readyName = L"brevik_lock_ready_" + brevik_test::Pid();
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    ASSERT_NE(nullptr, ready);
    testing_support::ChildProcess holder;
    ASSERT_TRUE(holder.Start(kProgram, L"--dv-child hold \"" + folder + L"\" App " + readyName));
    HANDLE readyOrGone[] = {ready, holder.Handle()};
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, readyOrGone, FALSE, 20000))
        << "the holder did not lock; exit code " << holder.Wait(0);
    CloseHandle(ready);

    FolderLock lock(folder);
    EXPECT_FALSE(lock.Lock(L"App", CSingleInstance::SessionScope));
    EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), lock.GetLastError());

    ASSERT_TRUE(holder.Terminate(1));
    EXPECT_FALSE(Exists(LockFile(L"App" + Session())));
    EXPECT_TRUE(lock.Lock(L"App", CSingleInstance::SessionScope));
}

TEST_F(SingleInstance, OfSeveralProcessesThatRaceExactlyOneHoldsTheName) {
    const int kChildren = 4, kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::wstring base = L"brevik_lock_race_" + brevik_test::Pid() + L"_" + std::to_wstring(round);
        HANDLE ready = CreateSemaphoreW(nullptr, 0, kChildren, (base + L"_ready").c_str());
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (base + L"_go").c_str());
        HANDLE tried = CreateSemaphoreW(nullptr, 0, kChildren, (base + L"_tried").c_str());
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, (base + L"_release").c_str());
        ASSERT_TRUE(ready && go && tried && release);

        std::vector<testing_support::ChildProcess> children(kChildren);
        for (auto& child : children)
            ASSERT_TRUE(child.Start(kProgram, L"--dv-child race \"" + folder + L"\" App " + base));
        for (int i = 0; i < kChildren; ++i) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 20000));
        SetEvent(go);
        for (int i = 0; i < kChildren; ++i) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(tried, 20000));

        // While the winner holds on, the name is taken for this process too.
        FolderLock late(folder);
        EXPECT_FALSE(late.Lock(L"App", CSingleInstance::SessionScope));
        EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), late.GetLastError());

        SetEvent(release);
        int holders = 0, refused = 0;
        for (auto& child : children) {
            const int code = child.Wait(20000);
            holders += code == 1;
            refused += code == 2;
            EXPECT_TRUE(code == 1 || code == 2) << "exit code " << code;
        }
        EXPECT_EQ(1, holders);
        EXPECT_EQ(kChildren - 1, refused);
        EXPECT_FALSE(Exists(LockFile(L"App" + Session())));
        for (HANDLE h : {ready, go, tried, release}) CloseHandle(h);
    }
}

} // namespace
