// Dump-file analysis through the error instance, with the debugger engine
// scripted (the analyzer's engine hook): the instance is stored in the dump
// bucket under Directory, a full bucket stores nothing, and the engine's
// session is ended on every way out. No sink, filter or callback takes part.
#include <gtest/gtest.h>
#include "dvErrorInstanceInternal.h"
#include "error_instance_support.h"
#include "registry_witness.h"
#include "scratch_folder.h"
#include "scripted_engine.h"
#include "silo_support.h"

using namespace dvLib;
using namespace error_instance_support;
using testing_support::ScriptedEngine;
using testing_support::ScriptedModule;
using testing_support::UseScriptedEngine;

namespace {

const ULONG64 kApp = 0x400000, kMaker = 0x10000000;

ScriptedModule Module(ULONG64 base, const wchar_t* name, const wchar_t* image, const wchar_t* company) {
    ScriptedModule m = {};
    m.base = base;
    m.size = 0x100000;
    m.name = name;
    m.image = image;
    m.timeDateStamp = 0x60000000;
    m.hasVersion = true;
    m.fixed.dwSignature = 0xFEEF04BD;
    m.fixed.dwFileVersionMS = 0x00010002;
    m.fixed.dwFileVersionLS = 0x00030004;
    m.translation = 0x04B00409;
    m.company = company;
    return m;
}

// A crash in the application, with a frame of the maker's module below it.
void CrashScene(ScriptedEngine& e) {
    e.modules = {Module(kApp, L"app", L"C:\\Programs\\App.exe", L"Example Software"),
                 Module(kMaker, L"talmod", L"C:\\Talvane\\talmod.dll", L"Talvane Corporation")};
    e.threads = {{0, 0x100, {}}};
    e.record.ExceptionCode = 0xC0000005;
    e.record.ExceptionAddress = kApp + 0x1234;
    e.exceptionThread = 0x100;
    e.exceptionContext.assign(1232, 0);
    e.contextFrames = {kApp + 0x1234, kMaker + 0x500};
    e.processId = 4242;
    e.executable = L"C:\\Programs\\App.exe";
}

// The bucket of that crash: the code, then the maker's module (folded) and
// its offset, as Python's zlib.crc32 gives it.
const wchar_t kBucket[] = L"71B0F633";

class ErrorDumpAnalysis : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_silo.Ok());
        CErrorClientOptions options;
        options.m_strDirectory = m_directory.Path().c_str();
        ASSERT_TRUE(CErrorInstanceImpl::SetProcessOptions(options));
        CrashScene(m_engine);
    }
    ErrorClientSilo m_silo;
    testing_support::ScratchFolder m_directory{L"error-dump"};
    ScriptedEngine m_engine;
};

TEST_F(ErrorDumpAnalysis, TheInstanceIsStoredInTheDumpBucket) {
    TestSink* sink = new TestSink();
    ASSERT_TRUE(CErrorInstanceImpl::SetSink(sink));
    sink->Release();
    {
        UseScriptedEngine use(m_engine);
        CErrorInstance instance;
        ASSERT_EQ(S_OK, instance.AnalyzeDumpFile(L"C:\\dumps\\app.dmp"));
        EXPECT_TRUE(m_engine.Called("EndSession"));
        CStringW path;
        ASSERT_EQ(S_OK, instance.GetFilePath(path));
        const std::wstring folder = m_directory.Path() + L"\\" + kBucket + L"\\";
        EXPECT_EQ(folder, std::wstring(path.GetString()).substr(0, folder.size()));
        IKeyValueCollection* properties = nullptr;
        ASSERT_EQ(S_OK, instance.GetProperties(&properties));
        DWORD code = 0, klass = 9;
        EXPECT_TRUE(properties->GetUInt32(ErrorPropFailureCode, &code));
        EXPECT_TRUE(properties->GetUInt32(ErrorPropFailureClass, &klass));
        EXPECT_EQ(0xC0000005u, code);
        EXPECT_EQ(1u, klass);
        properties->Release();
        // Submitting a dump's instance runs no sink.
        EXPECT_EQ(S_OK, instance.SubmitPending());
    }
    EXPECT_EQ(0, sink->calls);
    EXPECT_TRUE(CErrorInstanceImpl::ClearSink());
    EXPECT_EQ(0, m_engine.references);
}

TEST_F(ErrorDumpAnalysis, AFullBucketStoresNothingAndTheSessionEnds) {
    CreateDirectoryW((m_directory.Path() + L"\\" + kBucket).c_str(), nullptr);
    ASSERT_EQ(0u, brevik_test::Reg(L"add \"" + silo_support::RegKey(L"Druvan\\Debug\\ErrorClient") +
                                   L"\" /v MaxDumpsPerBucket /t REG_DWORD /d 0 /f /reg:32"));
    UseScriptedEngine use(m_engine);
    CErrorInstance instance;
    EXPECT_EQ(1, instance.AnalyzeDumpFile(L"C:\\dumps\\app.dmp"));
    EXPECT_TRUE(m_engine.Called("EndSession"));
    CStringW path;
    EXPECT_EQ(E_UNEXPECTED, instance.GetFilePath(path));
}

TEST_F(ErrorDumpAnalysis, AFailedAnalysisEndsTheSession) {
    m_engine.failures["GetLastEventInformation"] = E_FAIL;
    m_engine.failures["Request 3"] = E_FAIL;
    UseScriptedEngine use(m_engine);
    CErrorInstance instance;
    EXPECT_EQ(E_FAIL, instance.AnalyzeDumpFile(L"C:\\dumps\\app.dmp"));
    EXPECT_TRUE(m_engine.Called("EndSession"));
    EXPECT_EQ(E_INVALIDARG, instance.AnalyzeDumpFile(nullptr));
}

} // namespace
