// The failure-handler installers: one owner per kind, what each registers
// with the system or the runtime and gives back, and what reaches the
// handlers. Failures that end a process are raised in a child: this program
// started again with "--dv-child SCENARIO".
#include <gtest/gtest.h>
#include <stdio.h>
#include <memory>
#include <string>
#include <vector>
#include "dvCrtHandlers.h"
#include "dvSync.h"
#include "crash_support.h"
#include "process_runner.h"
#include "threads.h"

using namespace dvLib;
using namespace testing_support;

namespace {

// InstallerInAChild hands this name to RunProgram, so it has to match the file name this test
// program is built under.
const wchar_t kProgram[] = L"brevik_crt_handlers.exe";

// Flushes after each line because a child may end by an unhandled exception, which would lose
// whatever is still buffered. The stream is in text mode, so "\n" comes out as "\r\n", as the
// expected outputs in kChildCases spell it.
void Say(const char* text) {
    fputs(text, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

// What reads the protected fields of an installer.
template <class Installer> struct Probe : Installer {
    // The base class is a template parameter, so the member has to be named through this-> to be
    // looked up in it.
    auto Previous() const { return this->m_pfnPrevious; }
};

// ---------------------------------------------------------------- each kind's runtime view
// Per kind: the installer, the handler type, the runtime's own answer to
// "what is registered", its setter, and a handler of the test's own.

struct FilterKind {
    typedef CUnhandledExceptionFilterInstaller Installer;
    typedef LPTOP_LEVEL_EXCEPTION_FILTER Handler;
    static Handler Set(Handler h) { return SetUnhandledExceptionFilter(h); }
    // Windows offers no plain query for the filter, so this swaps in null, which returns the
    // registered one, and puts that back. For a moment no filter is registered, so nothing else
    // should set or need one meanwhile.
    static Handler Current() {
        Handler h = Set(nullptr);
        Set(h);
        return h;
    }
    // 7 is none of the answers the system defines for a filter (1, 0 and -1), so seeing it come
    // back proves that this function was called.
    static LONG WINAPI Earlier(EXCEPTION_POINTERS*) { return 7; }
};

struct InvalidParameterKind {
    typedef CInvalidParameterHandlerInstaller Installer;
    typedef _invalid_parameter_handler Handler;
    static Handler Set(Handler h) {
        return Export<Handler (*)(Handler)>(Ucrt(), "_set_invalid_parameter_handler")(h);
    }
    static Handler Current() { return Export<Handler (*)()>(Ucrt(), "_get_invalid_parameter_handler")(); }
    static void Earlier(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}
};

struct NewKind {
    typedef CNewHandler Installer;
    typedef _PNH Handler;
    // These functions are looked up by their decorated C++ names, which encode a 64-bit size
    // parameter. The lookups therefore fit 64-bit builds only.
    static Handler Set(Handler h) { return Export<Handler (*)(Handler)>(Msvcrt(), "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")(h); }
    static Handler Current() { return Export<Handler (*)()>(Msvcrt(), "?_query_new_handler@@YAP6AH_K@ZXZ")(); }
    // Returning 0 tells the runtime to give up the allocation; any other value would make it try
    // again.
    static int Earlier(size_t) { return 0; }
};

struct PureCallKind {
    typedef CPureCallHandler Installer;
    typedef _purecall_handler Handler;
    static Handler Set(Handler h) { return Export<Handler (*)(Handler)>(Ucrt(), "_set_purecall_handler")(h); }
    static Handler Current() { return Export<Handler (*)()>(Ucrt(), "_get_purecall_handler")(); }
    static void Earlier() {}
};

// Mode 1 makes a failing malloc call the new handler too; with mode 0 only operator new does.
int NewMode() { return Export<int (*)()>(Msvcrt(), "?_query_new_mode@@YAHXZ")(); }

// ---------------------------------------------------------------- children

void CallRuntimePureCall() { Export<int (*)()>(Ucrt(), "_purecall")(); }

// Answering EXCEPTION_EXECUTE_HANDLER ends the process, with the exception's code as its exit
// code: 0xC0000005 for the access violation raised here.
struct SayingFilter : CUnhandledExceptionFilterInstaller {
    LONG OnUnhandledException(EXCEPTION_POINTERS* pointers) override {
        printf("filter %08lx\n", pointers->ExceptionRecord->ExceptionCode);
        fflush(stdout);
        return EXCEPTION_EXECUTE_HANDLER;
    }
};

// Prints what the base class answers before passing it on. RunChild has cleared the earlier
// filter, so the expected answer is 0, EXCEPTION_CONTINUE_SEARCH.
struct BaseAnsweringFilter : CUnhandledExceptionFilterInstaller {
    LONG OnUnhandledException(EXCEPTION_POINTERS* pointers) override {
        LONG answer = CUnhandledExceptionFilterInstaller::OnUnhandledException(pointers);
        printf("base answers %ld\n", answer);
        fflush(stdout);
        return answer;
    }
};

LONG WINAPI SayingEarlierFilter(EXCEPTION_POINTERS* pointers) {
    printf("earlier filter %08lx\n", pointers->ExceptionRecord->ExceptionCode);
    fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Returning from this handler does not resume the program: the pure-call cases expect exit code
// 255 and no "still running" line after its text.
struct SayingPureCall : CPureCallHandler {
    void OnPureCall() override { Say("pure call handled"); }
};

void SayingEarlierPureCall() { Say("earlier pure call handler"); }

// Each branch keeps its installer in a local object, so it is still installed when the failure is
// raised. If Install fails, or the failure does not end the process, control falls through to
// "still running" and exit code 1, which match no entry in kChildCases. An unknown scenario ends
// the same way.
void RunChild(const std::wstring& scenario) {
    // The program's runtime starts with a filter of its own.
    SetUnhandledExceptionFilter(nullptr);
    if (scenario == L"filter-subclass") {
        SayingFilter filter;
        if (filter.Install()) CrashWithAccessViolation();
    } else if (scenario == L"filter-base") {
        BaseAnsweringFilter filter;
        if (filter.Install()) CrashWithAccessViolation();
    } else if (scenario == L"filter-chain") {
        // Has to come before Install, which picks up the handler registered at that moment as the
        // one to chain to.
        SetUnhandledExceptionFilter(SayingEarlierFilter);
        CUnhandledExceptionFilterInstaller filter;
        if (filter.Install()) CrashWithAccessViolation();
    } else if (scenario == L"invalid-base") {
        CInvalidParameterHandlerInstaller handler;
        if (handler.Install()) {
            // Printed before the call to show that the child got this far. The expected output
            // holds this line alone, so the process must end inside wcscpy_s.
            Say("calling wcscpy_s");
            Export<errno_t (*)(wchar_t*, size_t, const wchar_t*)>(Ucrt(), "wcscpy_s")(nullptr, 0, L"x");
            Say("wcscpy_s returned");
        }
    } else if (scenario == L"purecall-runtime") {
        SayingPureCall handler;
        if (handler.Install()) CallRuntimePureCall();
    } else if (scenario == L"purecall-chain") {
        PureCallKind::Set(SayingEarlierPureCall);
        CPureCallHandler handler;
        if (handler.Install()) CallRuntimePureCall();
    } else if (scenario == L"purecall-library") {
        SayingPureCall handler;
        // Here the pure virtual call is made by the library instead of through the runtime's
        // exported _purecall, and it must reach the same handler.
        if (handler.Install()) CallPureVirtualOfTheLibrary();
    }
    Say("still running");
    // Ends the child here, so it never goes on to main and the tests. The code 1 differs from
    // every expected exit code.
    ExitProcess(1);
}

// Runs before main, so it has no argv of its own and parses the process's command line instead.
// Only exactly two arguments, the first being --dv-child, start a scenario, and RunChild does not
// return. Otherwise the array, a single block, is released with LocalFree and the tests run as
// usual.
int RunChildIfAsked() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count == 3 && wcscmp(argv[1], L"--dv-child") == 0) RunChild(argv[2]);
    LocalFree(argv);
    return 0;
}
// Only the initialiser matters: it turns the process into a child before main starts. Dynamic
// initialisers further down in this file have not run by then, so a scenario must not use objects
// such as g_invalidParameterCalls.
const int s_child = RunChildIfAsked();

// ---------------------------------------------------------------- every kind

template <class Kind> class EveryKind : public testing::Test {
protected:
    typedef typename Kind::Installer Installer;
    typedef typename Kind::Handler Handler;
    void SetUp() override { m_original = Kind::Current(); }
    // Runs after the test body's own installers are destroyed, and also when an ASSERT left the
    // body early, so a test may leave its Earlier function registered without affecting the next
    // one.
    void TearDown() override { Kind::Set(m_original); }
    Handler m_original = nullptr;
};
typedef testing::Types<FilterKind, InvalidParameterKind, NewKind, PureCallKind> Kinds;
TYPED_TEST_SUITE(EveryKind, Kinds);

TYPED_TEST(EveryKind, SecondInstallerIsRefusedUntilTheFirstUninstalls) {
    typename TypeParam::Installer first, second;
    ASSERT_TRUE(first.Install());
    // The library's own function, which the system or runtime calls while an installer is active.
    // The tests recognise an installation by its address.
    const auto forwarding = TypeParam::Current();
    EXPECT_NE(this->m_original, forwarding);
    EXPECT_FALSE(second.Install());
    EXPECT_FALSE(second.IsInstalled());
    EXPECT_TRUE(first.IsInstalled());
    // A refused Install must not touch the registration of the installer that holds the slot.
    EXPECT_EQ(forwarding, TypeParam::Current());

    first.Uninstall();
    EXPECT_FALSE(first.IsInstalled());
    EXPECT_EQ(this->m_original, TypeParam::Current());
    EXPECT_TRUE(second.Install());
    // An installed object installs again cleanly.
    EXPECT_TRUE(second.Install());
    second.Uninstall();
    EXPECT_EQ(this->m_original, TypeParam::Current());
}

TYPED_TEST(EveryKind, EachInstallChainsToTheHandlerRegisteredBefore) {
    const typename TypeParam::Handler earlier = TypeParam::Earlier;
    TypeParam::Set(earlier);
    Probe<typename TypeParam::Installer> installer;
    // The second round shows that Uninstall leaves the same object ready for use, with the earlier
    // handler found afresh and not remembered from the first round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(installer.Install());
        EXPECT_EQ(earlier, installer.Previous());
        EXPECT_NE(earlier, TypeParam::Current());
        installer.Uninstall();
        EXPECT_EQ(nullptr, installer.Previous());
        EXPECT_EQ(earlier, TypeParam::Current());
    }
    {
        // The destructor uninstalls too.
        typename TypeParam::Installer scoped;
        ASSERT_TRUE(scoped.Install());
    }
    EXPECT_EQ(earlier, TypeParam::Current());
}

TYPED_TEST(EveryKind, LibraryHandlerFoundStillRegisteredIsNotChainedTo) {
    TypeParam::Set(TypeParam::Earlier);
    typename TypeParam::Handler forwarding;
    {
        typename TypeParam::Installer gone;
        ASSERT_TRUE(gone.Install());
        // Taken while the installer is active, because the address is wanted after its destructor
        // has put Earlier back.
        forwarding = TypeParam::Current();
    }
    // Left behind by someone: the library's own function, with no owner.
    TypeParam::Set(forwarding);
    Probe<typename TypeParam::Installer> installer;
    // Chaining to this function would make the library's handler call itself. So Install refuses,
    // keeps no previous handler and clears the registration. The next Install then finds null
    // registered and succeeds with nothing to chain to.
    EXPECT_FALSE(installer.Install());
    EXPECT_EQ(nullptr, installer.Previous());
    EXPECT_EQ(nullptr, TypeParam::Current());
    // The slot was given back.
    EXPECT_TRUE(installer.Install());
    EXPECT_EQ(nullptr, installer.Previous());
}

TYPED_TEST(EveryKind, OfEightThreadsInstallingExactlyOneWins) {
    std::vector<typename TypeParam::Installer> installers(8);
    LONG won = 0;
    testing_threads::Signal go;
    {
        // The inner block destroys the threads before won is read, so the test relies on them
        // having finished by then. They all wait on the signal first, so that their Install calls
        // compete instead of running one after another.
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (auto& installer : installers)
            threads.emplace_back(new testing_threads::Thread([&] {
                go.Wait();
                if (installer.Install()) InterlockedIncrement(&won);
            }));
        go.Set();
    }
    EXPECT_EQ(1, won);
    // Which object won is not known, so all eight are uninstalled. The seven losers must not
    // disturb the registration, whichever order this takes.
    for (auto& installer : installers) installer.Uninstall();
    EXPECT_EQ(this->m_original, TypeParam::Current());
}

// ---------------------------------------------------------------- what reaches the handlers

TEST(UnhandledExceptionFilter, SubclassIsCalledAndTheBaseChains) {
    struct Recording : CUnhandledExceptionFilterInstaller {
        EXCEPTION_POINTERS* seen = nullptr;
        LONG OnUnhandledException(EXCEPTION_POINTERS* pointers) override {
            seen = pointers;
            return CUnhandledExceptionFilterInstaller::OnUnhandledException(pointers);
        }
    };
    const auto original = FilterKind::Current();
    EXCEPTION_POINTERS pointers = {};
    // With an earlier filter its answer comes back; with none, the search goes on.
    const struct {
        LPTOP_LEVEL_EXCEPTION_FILTER earlier;
        LONG answer;
    } cases[] = {{FilterKind::Earlier, 7}, {nullptr, EXCEPTION_CONTINUE_SEARCH}};
    for (const auto& c : cases) {
        FilterKind::Set(c.earlier);
        Recording filter;
        ASSERT_TRUE(filter.Install());
        // Calls the registered function directly, with no exception raised. The zeroed structure
        // is enough because only its address is compared, and the Earlier filter ignores its
        // argument.
        EXPECT_EQ(c.answer, FilterKind::Current()(&pointers));
        EXPECT_EQ(&pointers, filter.seen);
    }
    FilterKind::Set(original);
}

// Keeps the pointers, not copies of the texts. That is enough for the comparisons with null made
// here, but the texts must not be read once the handler has returned.
struct InvalidParameterCall {
    const wchar_t* texts[3];
    unsigned int line;
};
// A global, because the runtime's handler is a plain function with no context argument through
// which to pass a recorder.
std::vector<InvalidParameterCall> g_invalidParameterCalls;

void RecordingEarlierHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line,
                             uintptr_t) {
    g_invalidParameterCalls.push_back({{expression, function, file}, line});
}

TEST(InvalidParameterHandler, RuntimeCheckReachesTheSubclassOrTheEarlierHandler) {
    struct Recording : CInvalidParameterHandlerInstaller {
        void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                unsigned int line, uintptr_t) override {
            RecordingEarlierHandler(expression, function, file, line, 0);
        }
    };
    auto wcscpy_s = Export<errno_t (*)(wchar_t*, size_t, const wchar_t*)>(Ucrt(), "wcscpy_s");
    const auto original = InvalidParameterKind::Current();
    for (bool subclass : {true, false}) {
        SCOPED_TRACE(subclass ? "subclass" : "base chaining");
        g_invalidParameterCalls.clear();
        // In the subclass round no earlier handler exists, so the one recorded call must come from
        // the override. In the other round only the base installer is active, so the call must
        // have come through its chaining.
        InvalidParameterKind::Set(subclass ? nullptr : RecordingEarlierHandler);
        Recording recording;
        CInvalidParameterHandlerInstaller base;
        ASSERT_TRUE(subclass ? recording.Install() : base.Install());
        // The runtime goes on after the handler returns and reports EINVAL.
        EXPECT_EQ(EINVAL, wcscpy_s(nullptr, 0, L"x"));
        ASSERT_EQ(1u, g_invalidParameterCalls.size());
        const InvalidParameterCall& call = g_invalidParameterCalls[0];
        EXPECT_EQ(nullptr, call.texts[0]);
        EXPECT_EQ(nullptr, call.texts[1]);
        EXPECT_EQ(nullptr, call.texts[2]);
        EXPECT_EQ(0u, call.line);
    }
    InvalidParameterKind::Set(original);
}

TEST(NewHandler, FailingAllocationsReachTheHandlerWithTheirSize) {
    struct Recording : CNewHandler {
        std::vector<size_t> sizes;
        int OnNewFailure(size_t size) override {
            sizes.push_back(size);
            return CNewHandler::OnNewFailure(size);
        }
    };
    // Fails at once, whatever the machine; read at run time, so that the
    // compiler neither folds nor warns about it.
    static volatile size_t s_huge = (size_t)1 << 63;
    const size_t huge = s_huge;
    // Through a pointer, so that the compiler cannot take malloc for nothrow.
    void* (*volatile cMalloc)(size_t) = malloc;
    const int modeBefore = NewMode();
    for (BOOL throwOnFailure : {FALSE, TRUE}) {
        SCOPED_TRACE(throwOnFailure);
        Recording handler;
        EXPECT_FALSE(handler.GetThrowOnFailure());
        handler.SetThrowOnFailure(throwOnFailure);
        EXPECT_EQ(throwOnFailure, handler.GetThrowOnFailure());
        ASSERT_TRUE(handler.Install());
        // Install has switched the mode to 1 as well, which is what lets the malloc call below
        // reach the handler.
        EXPECT_EQ(1, NewMode());

        std::string what;
        try {
            // The three allocations add 16, 32 and 48 to the size, so the recorded list tells
            // which call reached the handler. The volatile pointer keeps the compiler from
            // dropping the new and delete pair.
            void* volatile p = ::operator new(huge + 16);
            ::operator delete(p);
        } catch (const std::bad_alloc& e) {
            what = e.what();
        }
        // Off, the allocation gives up and the language's own exception follows.
        EXPECT_EQ(throwOnFailure ? "bad allocation" : "std::bad_alloc", what);
        // Nothrow new must give null in both rounds, even when the handler throws.
        void* volatile nothrow = ::operator new(huge + 32, std::nothrow);
        EXPECT_EQ(nullptr, nothrow);

        // C malloc reaches the handler as well.
        void* volatile c = nullptr;
        bool thrown = false;
        try {
            c = cMalloc(huge + 48);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        EXPECT_EQ(nullptr, c);
        // With throwing on, the exception passes out through malloc itself, so a C-style caller
        // sees bad_alloc instead of null.
        EXPECT_EQ(!!throwOnFailure, thrown);

        // One entry per allocation: the handler's answer never led to a retry, which would have
        // recorded a size twice.
        EXPECT_EQ((std::vector<size_t>{huge + 16, huge + 32, huge + 48}), handler.sizes);
        handler.Uninstall();
        EXPECT_EQ(modeBefore, NewMode());
    }
    // Without a handler nothing changes for the allocation operators.
    EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
}

// ---------------------------------------------------------------- in a child

struct ChildCase {
    const char* name;
    const wchar_t* scenario;
    DWORD exitCode;
    const char* output; // what it printed, in full
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the structure.
void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class InstallerInAChild : public testing::TestWithParam<ChildCase> {};

TEST_P(InstallerInAChild, EndsAsExpected) {
    const ChildCase& c = GetParam();
    std::string output;
    // Compared as an unsigned DWORD because exception codes such as 0xC0000005 have the top bit
    // set and would be negative as an int.
    const DWORD code = (DWORD)testing_support::RunProgram(kProgram, std::wstring(L"--dv-child ") + c.scenario, output);
    EXPECT_EQ(c.exitCode, code) << std::hex << code;
    EXPECT_EQ(c.output, output);
}

const ChildCase kChildCases[] = {
    {"SubclassFilterSeesANullWrite", L"filter-subclass", 0xC0000005, "filter c0000005\r\n"},
    // No earlier filter: the system's own handling ends the process.
    {"BaseFilterWithoutEarlierLetsTheSystemEndIt", L"filter-base", 0xC0000005, "base answers 0\r\n"},
    {"BaseFilterChainsToTheEarlierFilter", L"filter-chain", 0xC0000005, "earlier filter c0000005\r\n"},
    // No earlier handler: the runtime's default raises a fast-fail exception.
    {"BaseInvalidParameterFallsToTheRuntimeDefault", L"invalid-base", 0xC0000417, "calling wcscpy_s\r\n"},
    {"RuntimePureCallReachesTheSubclass", L"purecall-runtime", 255, "pure call handled\r\n"},
    {"BasePureCallChainsToTheEarlierHandler", L"purecall-chain", 255, "earlier pure call handler\r\n"},
    {"PureCallInALibraryClassReachesTheHandler", L"purecall-library", 255, "pure call handled\r\n"},
};

// The generator makes each case's name part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Crt, InstallerInAChild, testing::ValuesIn(kChildCases),
                         [](const testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

} // namespace
