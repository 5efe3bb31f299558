// Handles and files through the export table, against the real file system
// of the Wine prefix. Every test works in a fresh folder below %TEMP%.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "dvFile.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using namespace dvLib;

using testing_support::RemoveTree;

// Gives each test its own folder and removes it afterwards. The aliases File and DirectoryPath
// further down run this one fixture under two suite names.
class Scratch : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test programs running side by side apart, the tick count the tests
        // within one program.
        m_dir = std::wstring(temp) + L"dvFileTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64());
        // CreateDirectoryW fails when the name already exists, so passing this line proves that
        // the folder is new and empty.
        ASSERT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr));
    }
    // The prefix lifts the MAX_PATH limit, which the trees of more than 260 characters made below
    // would otherwise exceed.
    void TearDown() override { RemoveTree(L"\\\\?\\" + m_dir); }

    std::wstring Path(const std::wstring& name) const { return m_dir + L"\\" + name; }
    static bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    static bool IsDirectory(const std::wstring& path) {
        DWORD a = GetFileAttributesW(path.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a
        // missing path look like a folder.
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
    }
    void WriteFileBytes(const std::wstring& path, size_t count) {
        // The file is opened without sharing and closed when f goes out of scope, so the test can
        // open it again right after the call.
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        std::vector<BYTE> bytes(count);
        // Each byte holds its own offset modulo 256, so a reader can tell from the content where a
        // read began.
        for (size_t i = 0; i < count; ++i) bytes[i] = BYTE(i);
        ASSERT_TRUE(f.Write(bytes.data(), DWORD(count)));
    }

    std::wstring m_dir;
};

// ---------------------------------------------------------------- CHandle

bool IsOpenHandle(HANDLE h) {
    DWORD flags;
    // The query fails for a value that is not an open handle of this process. Windows may reuse a
    // closed value, so ask before another handle is created.
    return GetHandleInformation(h, &flags) != FALSE;
}

TEST(Handle, ClosesWhatItOwns) {
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        CHandle h(raw);
        EXPECT_TRUE(h.IsValid());
        EXPECT_EQ(raw, (HANDLE)h);
    }
    EXPECT_FALSE(IsOpenHandle(raw));

    CHandle none;
    EXPECT_FALSE(none.IsValid());
    // Closing an owner that holds nothing counts as success, so callers need no IsValid check
    // first.
    EXPECT_TRUE(none.Close());
    CHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_TRUE(invalid.Close());
    // After Close an invalid handle reads as null, not as INVALID_HANDLE_VALUE.
    EXPECT_EQ(nullptr, (HANDLE)invalid);
}

TEST(Handle, DetachAndAttach) {
    CHandle h(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Detach gives up ownership without closing: h becomes empty and the event lives on in raw.
    HANDLE raw = h.Detach();
    EXPECT_FALSE(h.IsValid());
    EXPECT_TRUE(IsOpenHandle(raw));

    EXPECT_TRUE(h.Attach(raw));
    // Attaching the handle already held must not close it.
    EXPECT_TRUE(h.Attach(raw));
    // Assignment has to follow the same rule as Attach, or the owner would be left with a closed
    // handle.
    h = raw;
    EXPECT_TRUE(IsOpenHandle(raw));

    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    h = other;
    // Taking over a different handle closes the one held before.
    EXPECT_FALSE(IsOpenHandle(raw));
    EXPECT_EQ(other, (HANDLE)h);
}

TEST(Handle, AddressFillsTheHeldHandle) {
    CHandle read, write;
    // The address operator gives access to the stored handle itself, so CreatePipe writes straight
    // into both owners. They start empty, so no open handle is overwritten and lost.
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    EXPECT_TRUE(read.IsValid());
    EXPECT_TRUE(write.IsValid());
    DWORD n = 0;
    // One byte fits into the pipe's buffer, so the write returns without a reader.
    EXPECT_TRUE(WriteFile(write, "x", 1, &n, nullptr));
}

TEST(Handle, DuplicatesReachTheSameObject) {
    CHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CHandle copy(event);
    ASSERT_TRUE(copy.IsValid());
    // A copy is a new handle to the same event, not a shared value, so each owner can close its
    // own.
    EXPECT_NE((HANDLE)event, (HANDLE)copy);
    CHandle assigned;
    assigned = event;
    ASSERT_TRUE(assigned.IsValid());
    CHandle dup;
    EXPECT_TRUE(dup.Duplicate(event));

    // The event is manual-reset, so the wait does not clear it. Setting it through copy shows in
    // event and resetting it through assigned shows in dup, which ties all four handles to one
    // object.
    SetEvent(copy);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ResetEvent(assigned);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(dup, 0));

    // Duplicating or assigning the held handle keeps a working handle.
    HANDLE before = dup;
    // The source is the handle about to be replaced, so it must be duplicated before it is closed.
    // The old value is gone afterwards and a new one is held.
    EXPECT_TRUE(dup.Duplicate(dup));
    EXPECT_TRUE(IsOpenHandle(dup));
    EXPECT_FALSE(IsOpenHandle(before));
    dup = dup;
    EXPECT_TRUE(IsOpenHandle(dup));
}

TEST(Handle, DuplicatingNoHandleGivesNoHandle) {
    // INVALID_HANDLE_VALUE is also the current-process pseudo handle; a copy
    // of an empty owner must not turn into a process handle.
    CHandle invalid(INVALID_HANDLE_VALUE);
    CHandle copy(invalid);
    EXPECT_FALSE(copy.IsValid());

    CHandle h(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(h.Duplicate(INVALID_HANDLE_VALUE));
    // A failed Duplicate still lets go of the event that h held before.
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Handle, FailedCloseKeepsTheHandle) {
    // The test relies on this value naming no open handle, so that CloseHandle refuses it.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FF0));
    CHandle h(bogus);
    EXPECT_FALSE(h.Close());
    EXPECT_EQ(bogus, (HANDLE)h);
    // Takes the bogus value away so that the destructor does not try to close it again.
    h.Detach();
}

// When the held handle will not close, Duplicate keeps it and lets the copy
// go: the pipe's write end then has no other owner, and the read end sees
// the pipe broken once the original is closed.
TEST(Handle, DuplicateOverAHandleThatWillNotCloseKeepsItAndDropsTheCopy) {
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FF0));
    CHandle h(bogus);
    EXPECT_FALSE(h.Duplicate(write));
    EXPECT_EQ(bogus, (HANDLE)h);
    // The error reported is that of the failed close, although the duplication itself worked.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    h.Detach();

    CloseHandle(write);
    DWORD available = 0;
    // A leftover copy of the write end would keep the pipe alive, and this call would then succeed
    // with nothing available.
    EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(read);
}

// ------------------------------------------------------------------ CFile

using File = Scratch;

TEST_F(File, ExactCountReadsAndWrites) {
    CFile f;
    ASSERT_TRUE(f.Open(Path(L"data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_TRUE(f.IsOpen());
    const char text[] = "0123456789";
    EXPECT_TRUE(f.Write(text, 10));
    // The first write ended at 10, so bytes 10 to 19 are never written and the file ends at 20 +
    // 10 = 30.
    EXPECT_TRUE(f.WriteAt(20, text, 10));  // leaves a zero-filled gap
    EXPECT_EQ(30u, f.GetSize());

    char buffer[30] = {};
    EXPECT_TRUE(f.ReadAt(0, buffer, 30));
    EXPECT_EQ(0, memcmp(buffer, text, 10));
    EXPECT_EQ(std::string(10, '\0'), std::string(buffer + 10, 10));
    EXPECT_EQ(0, memcmp(buffer + 20, text, 10));
    // ReadAt moves the file position: it started at 0 and read 30 bytes.
    EXPECT_EQ(30u, f.GetPosition());
    // Asking for zero bytes succeeds even at the end of the file, where asking for one fails.
    EXPECT_TRUE(f.Read(buffer, 0));
    EXPECT_TRUE(f.Flush());
}

TEST_F(File, ShortReadFailsWithEndOfFile) {
    WriteFileBytes(Path(L"short.bin"), 100);
    CFile f;
    ASSERT_TRUE(f.Open(Path(L"short.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    BYTE buffer[100] = {};
    // Only 40 of the 100 bytes exist after offset 60. They are delivered even though the call
    // fails: buffer[0] holds 60, buffer[39] holds 99, and buffer[40] keeps its zero.
    EXPECT_FALSE(f.ReadAt(60, buffer, 100));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), f.GetLastError());
    EXPECT_EQ(60, buffer[0]);
    EXPECT_EQ(99, buffer[39]);
    EXPECT_EQ(0, buffer[40]);
    // The short read still moved the position, to the end of the file.
    EXPECT_EQ(100u, f.GetPosition());

    // At the end nothing moves, and that is no success either.
    EXPECT_FALSE(f.Read(buffer, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), f.GetLastError());
}

TEST_F(File, SixtyFourBitPositions) {
    CFile f;
    ASSERT_TRUE(f.Open(Path(L"big.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    // 4 GiB plus 16 bytes, so a size or position cut to 32 bits would come out as 16.
    const ULONGLONG big = 0x100000010ull;
    ASSERT_TRUE(f.SetLength(big));
    // SetLength leaves the position at the new end, here when growing and at the end of this test
    // when shrinking.
    EXPECT_EQ(big, f.GetPosition());
    ULONGLONG size = 0;
    EXPECT_TRUE(f.GetSize(size));
    EXPECT_EQ(big, size);

    // A position whose low half is 0xFFFFFFFF is no failure.
    EXPECT_TRUE(f.SetPosition(0xFFFFFFFFull));
    // A 32-bit seek interface returns 0xFFFFFFFF for failure too, and only the error code tells
    // the two apart, so it has to be clear after success.
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), f.GetLastError());
    ULONGLONG position = 1;
    EXPECT_TRUE(f.GetPosition(position));
    EXPECT_EQ(0xFFFFFFFFull, position);

    EXPECT_TRUE(f.WriteAt(0x100000004ull, "abcd", 4));
    // The end is 0x100000010, and 12 bytes before it lies 0x100000004, where abcd was just
    // written.
    EXPECT_TRUE(f.Seek(-12, FILE_END));
    char back[4] = {};
    EXPECT_TRUE(f.Read(back, 4));
    EXPECT_EQ(0, memcmp(back, "abcd", 4));
    // Reading four bytes moved on to 0x100000008, so stepping back four returns to the start of
    // abcd.
    EXPECT_TRUE(f.Seek(-4, FILE_CURRENT));
    EXPECT_EQ(0x100000004ull, f.GetPosition());
    EXPECT_TRUE(f.SeekToEnd());
    EXPECT_EQ(big, f.GetPosition());
    EXPECT_TRUE(f.SeekToBegin());
    EXPECT_EQ(0u, f.GetPosition());

    EXPECT_FALSE(f.Seek(-1, FILE_BEGIN));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), f.GetLastError());

    // Cutting the file moves the position as well: it was 0 after SeekToBegin and is 5 now.
    EXPECT_TRUE(f.SetLength(5));
    EXPECT_EQ(5u, f.GetSize());
    EXPECT_EQ(5u, f.GetPosition());
}

TEST_F(File, OpenFailuresKeepTheirError) {
    CFile f;
    ASSERT_TRUE(f.Open(Path(L"kept.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    HANDLE held = f.GetHandle();

    EXPECT_FALSE(f.Open(L"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), f.GetLastError());
    EXPECT_FALSE(f.Open(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), f.GetLastError());
    EXPECT_EQ(held, f.GetHandle());  // bad arguments touch nothing

    // With a usable path the file held so far is closed before the attempt, so a failed open
    // leaves f empty instead of going back to the old file.
    EXPECT_FALSE(f.Open(Path(L"missing.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), f.GetLastError());
    EXPECT_FALSE(f.IsOpen());

    BYTE b = 0;
    EXPECT_FALSE(f.Read(&b, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), f.GetLastError());
    // Starts at 7 to show that a failing GetSize sets its output to zero.
    ULONGLONG size = 7;
    EXPECT_FALSE(f.GetSize(size));
    EXPECT_EQ(0u, size);
}

TEST_F(File, AccessProbes) {
    WriteFileBytes(Path(L"probe.bin"), 4);
    // The expected values are BOOL and compared with EXPECT_EQ, so a probe has to return exactly
    // TRUE or FALSE, not just something nonzero.
    const struct { DWORD access; BOOL read, write; } table[] = {
        {GENERIC_READ, TRUE, FALSE},
        {GENERIC_WRITE, FALSE, TRUE},
        {GENERIC_READ | GENERIC_WRITE, TRUE, TRUE},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << t.access);
        CFile f;
        ASSERT_TRUE(f.Open(Path(L"probe.bin").c_str(), t.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
        EXPECT_EQ(t.read, f.CanRead());
        EXPECT_EQ(t.write, f.CanWrite());
        // A write probe that added or cut data would show as a size other than 4.
        EXPECT_EQ(4u, f.GetSize());  // the probes change nothing
    }
}

TEST_F(File, AttachAndDetach) {
    CFile f;
    // INVALID_HANDLE_VALUE is what CreateFileW returns on failure, so its result can go straight
    // to Attach, which then reports the failure.
    EXPECT_FALSE(f.Attach(INVALID_HANDLE_VALUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), f.GetLastError());
    // Attach also accepts a CFile; the cast makes the choice of the HANDLE overload plain.
    EXPECT_FALSE(f.Attach(static_cast<HANDLE>(nullptr)));

    HANDLE raw = CreateFileW(Path(L"a.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    EXPECT_TRUE(f.Attach(raw));
    f = raw;  // the same handle: kept open
    // The write would fail if assigning the same handle had closed it.
    EXPECT_TRUE(f.Write("abc", 3));

    CFile g;
    // Attaching from another CFile moves the handle: f ends up empty and g holds the same value,
    // so there is still a single owner.
    EXPECT_TRUE(g.Attach(f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(raw, g.GetHandle());
    EXPECT_EQ(3u, g.GetSize());

    CFile h(g.Detach());
    EXPECT_FALSE(g.IsValid());
    EXPECT_TRUE(h.IsValid());
    EXPECT_TRUE(h.Close());
    EXPECT_FALSE(h.IsValid());
    EXPECT_TRUE(h.Close());
}

TEST_F(File, DeleteWithTruncateThrowsTheDataAwayFirst) {
    // A second name of the same file shows what happened to the data.
    WriteFileBytes(Path(L"victim.bin"), 1000);
    // A hard link is another name for the same data. Deleting victim.bin removes one name, and the
    // data stays reachable through witness.bin.
    ASSERT_TRUE(CreateHardLinkW(Path(L"witness.bin").c_str(), Path(L"victim.bin").c_str(), nullptr));

    EXPECT_TRUE(CFile::Delete(Path(L"victim.bin").c_str(), TRUE));
    EXPECT_FALSE(Exists(Path(L"victim.bin")));
    CFile witness;
    ASSERT_TRUE(witness.Open(Path(L"witness.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr));
    EXPECT_EQ(0u, witness.GetSize());
}

TEST_F(File, DeleteCases) {
    WriteFileBytes(Path(L"plain.bin"), 10);
    EXPECT_TRUE(CFile::Delete(Path(L"plain.bin").c_str(), FALSE));
    EXPECT_FALSE(Exists(Path(L"plain.bin")));

    EXPECT_FALSE(CFile::Delete(Path(L"missing.bin").c_str(), FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // With truncation a missing path is created and removed at once.
    EXPECT_TRUE(CFile::Delete(Path(L"missing.bin").c_str(), TRUE));
    EXPECT_FALSE(Exists(Path(L"missing.bin")));

    // A file someone holds open stays, data and all.
    WriteFileBytes(Path(L"busy.bin"), 10);
    CFile holder;
    // The holder shares reading only, so opening the file for writing or deletion is refused while
    // it is open.
    ASSERT_TRUE(holder.Open(Path(L"busy.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr));
    EXPECT_FALSE(CFile::Delete(Path(L"busy.bin").c_str(), TRUE));
    // Had the truncation gone through before the deletion failed, the holder would see 0 bytes
    // here.
    EXPECT_EQ(10u, holder.GetSize());

    EXPECT_FALSE(CFile::Delete(L"", TRUE));
    EXPECT_FALSE(CFile::Delete(nullptr, FALSE));
}

// ------------------------------------------------------ CreateDirectoryPath

using DirectoryPath = Scratch;

TEST_F(DirectoryPath, CreatesEveryMissingComponent) {
    // Each piece is a backslash and 60 letters, so the loop stops at 5 * 61 = 305 characters. The
    // path passes the 260 limit while each folder name stays well within what a file system
    // accepts.
    std::wstring longTail;
    while (longTail.size() < 300) longTail += L"\\" + std::wstring(60, L'L');

    // check is the form handed to the plain Win32 query, so long results carry the prefix there
    // even when path does not. The rows run in order: the one for an existing folder needs the
    // first row's d1 and d2.
    const struct { const wchar_t* what; std::wstring path; std::wstring check; } table[] = {
        {L"drive path", Path(L"d1\\d2\\d3"), Path(L"d1\\d2\\d3")},
        {L"trailing backslash", Path(L"t1\\t2\\"), Path(L"t1\\t2")},
        {L"already there", Path(L"d1\\d2"), Path(L"d1\\d2")},
        {L"long-path prefix", L"\\\\?\\" + Path(L"p1\\p2"), Path(L"p1\\p2")},
        {L"long-path prefix, 260+ characters", L"\\\\?\\" + m_dir + longTail, L"\\\\?\\" + m_dir + longTail},
        {L"260+ characters without prefix", m_dir + L"\\w" + longTail, L"\\\\?\\" + m_dir + L"\\w" + longTail},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        EXPECT_TRUE(CFile::CreateDirectoryPath(t.path.c_str())) << GetLastError();
        EXPECT_TRUE(IsDirectory(t.check));
    }
}

// Sets the current folder for one test and puts the old one back.
class CurrentDirectory {
public:
    // The current folder belongs to the whole process. Windows will not remove a folder in use as
    // such, so this object must be gone before TearDown, which holds for a local of the test body.
    explicit CurrentDirectory(const std::wstring& dir) {
        GetCurrentDirectoryW(MAX_PATH, m_saved);
        m_ok = SetCurrentDirectoryW(dir.c_str());
    }
    ~CurrentDirectory() { SetCurrentDirectoryW(m_saved); }
    BOOL m_ok;

private:
    wchar_t m_saved[MAX_PATH];
};

TEST_F(DirectoryPath, RelativeAndDrivelessPathsStartAtTheCurrentFolder) {
    CurrentDirectory here(m_dir);
    ASSERT_TRUE(here.m_ok);
    EXPECT_TRUE(CFile::CreateDirectoryPath(L"r1\\r2", nullptr));
    EXPECT_TRUE(IsDirectory(Path(L"r1\\r2")));
    // "\\folder\\..." is rooted on the current drive: nothing to create in
    // front of its first backslash.
    EXPECT_TRUE(CFile::CreateDirectoryPath((m_dir.substr(2) + L"\\n1\\n2").c_str()));
    // substr(2) dropped the drive letter and colon, C:\x becoming \x, so the folder has to turn up
    // on the drive of the current folder, which here is m_dir.
    EXPECT_TRUE(IsDirectory(Path(L"n1\\n2")));
}

// Only a leading "\\?\" marks a long path; further in, the same characters
// are just a (bad) component, and the ones in front of it are created.
TEST_F(DirectoryPath, LongPathPrefixCountsOnlyAtTheStart) {
    CurrentDirectory here(m_dir);
    ASSERT_TRUE(here.m_ok);
    // The backslashes and question mark start at the third character. A question mark is not
    // allowed in a file name, so the call fails there.
    EXPECT_FALSE(CFile::CreateDirectoryPath(L"m1\\\\?\\m2", nullptr));
    EXPECT_NE(static_cast<DWORD>(ERROR_BAD_PATHNAME), GetLastError());
    // Folders made before the failure stay; nothing is rolled back.
    EXPECT_TRUE(IsDirectory(Path(L"m1")));
}

// A share to create below: under Wine a folder of the prefix's
// dosdevices\unc stands for \\server\share; on Windows the drive's
// administrative share does.
class Share {
public:
    // Leaves m_root empty when the Wine folder cannot be made, and the test then skips itself.
    explicit Share(const std::wstring& localDir) {
        wchar_t prefix[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
        // The call returns 0 for an unset variable and the needed size when the buffer is too
        // small, so only a value between the two means that prefix was filled.
        if (n > 0 && n < MAX_PATH) {
            std::wstring unixPath = prefix;
            for (wchar_t& c : unixPath) if (c == L'/') c = L'\\';
            std::wstring host = L"dvhost" + std::to_wstring(GetCurrentProcessId());
            // Wine normally maps its Z: drive to the Unix root, which makes the prefix folder
            // reachable through Win32 calls.
            m_backing = L"Z:" + unixPath + L"\\dosdevices\\unc\\" + host;
            // Clearing m_backing also tells the destructor that there is nothing to remove.
            if (!CFile::CreateDirectoryPath((m_backing + L"\\share").c_str())) m_backing.clear();
            else m_root = L"\\\\" + host + L"\\share";
        } else {
            // C:\x turns into \\localhost\C$\x: the first character is the drive letter, and
            // substr(2) skips the colon. The folders then lie inside the scratch folder, so
            // TearDown removes them.
            m_root = L"\\\\localhost\\" + localDir.substr(0, 1) + L"$" + localDir.substr(2);
        }
    }
    ~Share() {
        if (m_backing.empty()) return;
        RemoveTree(m_backing);
        // Cutting at the last backslash gives the unc folder above the host folder.
        // RemoveDirectoryW refuses a folder that is not empty, so hosts of other runs stay.
        RemoveDirectoryW(m_backing.substr(0, m_backing.rfind(L'\\')).c_str());  // when nothing else is there
    }
    std::wstring m_root;

private:
    std::wstring m_backing;
};

TEST_F(DirectoryPath, UncPathsStartBelowTheShare) {
    Share share(m_dir);
    if (share.m_root.empty()) GTEST_SKIP() << "no share to work on";
    const std::wstring path = share.m_root + L"\\u1\\u2";
    // Server and share cannot be made as folders, so creation has to begin with u1; trying them
    // would fail the whole call.
    EXPECT_TRUE(CFile::CreateDirectoryPath(path.c_str())) << GetLastError();
    EXPECT_TRUE(IsDirectory(path));
    EXPECT_TRUE(CFile::CreateDirectoryPath((path + L"\\").c_str()));
}

// Programs that start together make their shared folders together: a
// component made by another thread between the look and the make is there,
// as asked, and no failure.
TEST_F(DirectoryPath, ThreadsMakingOnePathAtOnceAllSucceed) {
    const int kThreads = 8, kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        // A new name each round means that all seven components are missing again, and each of
        // them is a chance for two threads to collide.
        const std::wstring path = Path(L"race" + std::to_wstring(round) + L"\\a\\b\\c\\d\\e\\f");
        testing_threads::Signal go;
        LONG failures = 0;
        {
            // The inner block ends the pool's life before failures is read and before go is
            // destroyed.
            std::vector<std::unique_ptr<testing_threads::Thread>> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back(new testing_threads::Thread([&] {
                    // Holding the threads here until all are created makes their calls overlap as
                    // far as possible.
                    go.Wait();
                    if (!CFile::CreateDirectoryPath(path.c_str())) InterlockedIncrement(&failures);
                }));
            go.Set();
        }
        EXPECT_EQ(0, failures) << "round " << round;
        EXPECT_TRUE(IsDirectory(path));
    }
}

TEST_F(DirectoryPath, FileInTheMiddleFails) {
    ASSERT_TRUE(CreateDirectoryW(Path(L"f1").c_str(), nullptr));
    WriteFileBytes(Path(L"f1\\file"), 1);
    EXPECT_FALSE(CFile::CreateDirectoryPath(Path(L"f1\\file\\below").c_str()));
    // A file in place of a folder is told apart from a folder that already exists, although
    // creating either one fails because the name is taken.
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());
    EXPECT_FALSE(Exists(Path(L"f1\\file\\below")));

    EXPECT_FALSE(CFile::CreateDirectoryPath(L""));
    EXPECT_FALSE(CFile::CreateDirectoryPath(nullptr));
}

} // namespace
