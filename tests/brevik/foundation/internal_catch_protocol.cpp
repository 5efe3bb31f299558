// The catch protocol as the library's operations use it: what each clause
// records, and the one trace event it sends. White-box, because the protocol's
// helpers are not exported.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "dvCatch.h"
#include "dvTrace.h"

// Throws chosen exceptions through each set of catch clauses and checks both results: the fields
// left in a CExceptionInfo and the event that reaches the trace sink. RunOperation supplies the
// try block and the clauses, while a TraceRecorder, alive around the call, copies the events for
// later comparison. The last tests call the trace helper directly and vary the sink's level and
// flags. The unit name given here is the one that the recorded file path must end with.
DV_SOURCE_UNIT("dvCatchProbe");

namespace {

using dvLib::CExceptionInfo;

// Identifies exception events together with event number 12; ExceptionEvents leaves out whatever
// else the library traces.
const GUID kExceptionGuid = {0x8b7232b2, 0x99ae, 0xd419, {0x9d, 0xc7, 0x6a, 0x05, 0x13, 0xc3, 0x48, 0x8e}};

struct Event {
    GUID guid;
    USHORT number;
    UCHAR level;
    std::vector<std::vector<BYTE>> args;
    // Argument sizes count the terminating null, which is dropped here: 10 bytes are 5 wide
    // characters, giving the 4 of "NULL". The argument must therefore hold at least a terminator.
    // A missing index throws from at().
    std::wstring Text(size_t i) const {
        const std::vector<BYTE>& a = args.at(i);
        return std::wstring(reinterpret_cast<const wchar_t*>(a.data()), a.size() / sizeof(wchar_t) - 1);
    }
};

// Collects every trace event of the library while it lives.
class TraceRecorder {
public:
    // The sink receives this object's address, so the recorder must stay in place while
    // registered. Use one at a time: the destructor clears the sink and does not restore an
    // earlier one.
    explicit TraceRecorder(UCHAR level = 5, ULONG flags = 0xFFFFFFFF) { dvLib::SetTraceSink(&Sink, this, level, flags); }
    ~TraceRecorder() { dvLib::SetTraceSink(nullptr, nullptr, 0, 0); }
    std::vector<Event> ExceptionEvents() const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (IsEqualGUID(e.guid, kExceptionGuid) && e.number == 12) out.push_back(e);
        return out;
    }
    std::vector<Event> events;

private:
    // Static because the sink is a plain function pointer; ctx brings the recorder back. The
    // argument bytes are copied, so the events stay readable after the sender's buffers are gone.
    static void WINAPI Sink(void* ctx, const GUID* guid, USHORT number, UCHAR level, ULONG, ULONG count,
                            const void* const* data, const ULONG* sizes) {
        Event e{*guid, number, level, {}};
        for (ULONG i = 0; i < count; ++i) {
            const BYTE* p = static_cast<const BYTE*>(data[i]);
            e.args.emplace_back(p, p + sizes[i]);
        }
        static_cast<TraceRecorder*>(ctx)->events.push_back(e);
    }
};

enum class Clauses { AllocAtl, Alloc, Atl, Com, Std };

// Runs `thrower` inside one try block with the given clause set, as an
// exported operation would; returns the line the clauses stand on.
template <typename F>
int RunOperation(CExceptionInfo& info, Clauses clauses, F thrower) {
    switch (clauses) {
    // Each case stays on one source line, because __LINE__ must equal the line that the catch
    // macro records. An exception that the clauses do not take leaves the function without a
    // return value.
    case Clauses::AllocAtl: { int line = __LINE__; try { thrower(); } DV_CATCH_ALLOC_ATL(info) return line; }
    case Clauses::Alloc: { int line = __LINE__; try { thrower(); } DV_CATCH_ALLOC(info) return line; }
    case Clauses::Atl: { int line = __LINE__; try { thrower(); } DV_CATCH_ATL(info) return line; }
    case Clauses::Com: { int line = __LINE__; try { thrower(); } DV_CATCH_COM(info) return line; }
    case Clauses::Std: { int line = __LINE__; try { thrower(); } DV_CATCH_STD(info) return line; }
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

// One throw and what it must leave behind. The thrower is a plain function pointer, so its lambda
// cannot capture anything.
struct Case {
    const char* what;
    Clauses clauses;
    void (*thrower)();
    LONG type;
    const wchar_t* name;
    const wchar_t* description;
};

// The recorded type follows the clause that catches, not just the exception: bad_alloc gives 19
// under the allocation clause and 15 under the std pair. ATL exceptions are described by their
// HRESULT in hexadecimal, so E_FAIL reads 0x80004005.
const Case kCases[] = {
    {"bad_alloc in the usual pair", Clauses::AllocAtl, [] { throw std::bad_alloc(); }, 19, L"std::bad_alloc", L"std::bad_alloc"},
    {"E_FAIL in the usual pair", Clauses::AllocAtl, [] { AtlThrow(E_FAIL); }, 21, L"CAtlException", L"0x80004005"},
    {"E_OUTOFMEMORY alone", Clauses::Atl, [] { AtlThrow(E_OUTOFMEMORY); }, 21, L"CAtlException", L"0x8007000E"},
    {"bad_alloc alone", Clauses::Alloc, [] { throw std::bad_alloc(); }, 19, L"std::bad_alloc", L"std::bad_alloc"},
    {"bad_exception in the std pair", Clauses::Std, [] { throw std::bad_exception(); }, 16, L"std::bad_exception",
     L"std::bad_exception"},
    {"runtime_error in the std pair", Clauses::Std, [] { throw std::runtime_error("disk on fire"); }, 15,
     L"std::exception", L"disk on fire"},
    // bad_alloc is a std::exception: the std pair records it under the base.
    {"bad_alloc in the std pair", Clauses::Std, [] { throw std::bad_alloc(); }, 15, L"std::exception",
     L"std::bad_alloc"},
};

TEST(CatchProtocol, EachClauseRecordsAndTracesOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TraceRecorder recorder;
        CExceptionInfo info;
        int line = RunOperation(info, c.clauses, c.thrower);

        EXPECT_TRUE(info.HasException());
        EXPECT_EQ(c.type, info.GetType());
        EXPECT_STREQ(c.name, info.GetName());
        EXPECT_STREQ(c.description, info.GetDescription());
        EXPECT_STREQ(L"..\\Source\\dvCatchProbe", info.GetFile());
        EXPECT_EQ(line, info.GetLine());
        EXPECT_EQ(nullptr, info.GetContext());

        std::vector<Event> events = recorder.ExceptionEvents();
        // An assertion that stops the test, since the lines below index the first event.
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(2, events[0].level);
        ASSERT_EQ(2u, events[0].args.size());
        EXPECT_EQ(c.name, events[0].Text(0));
        EXPECT_EQ(c.description, events[0].Text(1));
        // The size includes the terminator: "CAtlException" has 13 characters and travels as 28
        // bytes.
        EXPECT_EQ((wcslen(c.name) + 1) * sizeof(wchar_t), events[0].args[0].size());
    }
}

TEST(CatchProtocol, ComErrorCarriesTheSystemMessage) {
    TraceRecorder recorder;
    CExceptionInfo info;
    // The system's message text can depend on the Windows language, so the expected text comes
    // from a second _com_error with the same code.
    _com_error expected(E_OUTOFMEMORY);
    RunOperation(info, Clauses::Com, [] { throw _com_error(E_OUTOFMEMORY); });
    EXPECT_EQ(20, info.GetType());
    EXPECT_STREQ(L"_com_error", info.GetName());
    EXPECT_STREQ(expected.ErrorMessage(), info.GetDescription());
    EXPECT_EQ(1u, recorder.ExceptionEvents().size());
}

// The three throws share one info and one recorder, so the checks at the end prove that none of
// them left a record or an event on its way out.
TEST(CatchProtocol, ExceptionsOutsideTheSetLeaveTheOperation) {
    TraceRecorder recorder;
    CExceptionInfo info;
    EXPECT_THROW(RunOperation(info, Clauses::AllocAtl, [] { throw std::runtime_error("not ours"); }), std::runtime_error);
    EXPECT_THROW(RunOperation(info, Clauses::Alloc, [] { AtlThrow(E_FAIL); }), CAtlException);
    EXPECT_THROW(RunOperation(info, Clauses::Atl, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_FALSE(info.HasException());
    EXPECT_TRUE(recorder.ExceptionEvents().empty());
}

TEST(CatchProtocol, NothingThrownRecordsNothing) {
    TraceRecorder recorder;
    CExceptionInfo info;
    RunOperation(info, Clauses::AllocAtl, [] {});
    EXPECT_FALSE(info.HasException());
    // Looks at the unfiltered list: an operation without an exception must send no event of any
    // kind.
    EXPECT_TRUE(recorder.events.empty());
}

// A null text travels as "NULL" (10 bytes), an empty one as "<NULL>" (14).
TEST(CatchProtocol, TraceMarksNullAndEmptyTexts) {
    TraceRecorder recorder;
    // Nothing is set on this one, and the expected texts show its initial state: a null name but
    // an empty description.
    CExceptionInfo blank;
    dvLib::detail::TraceException(blank);
    CExceptionInfo named;
    named.SetName(L"CAtlException");
    named.SetDescription(L"");
    dvLib::detail::TraceException(named);

    std::vector<Event> events = recorder.ExceptionEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(L"NULL", events[0].Text(0));
    EXPECT_EQ(10u, events[0].args[0].size());
    EXPECT_EQ(L"<NULL>", events[0].Text(1));
    EXPECT_EQ(14u, events[0].args[1].size());
    EXPECT_EQ(L"CAtlException", events[1].Text(0));
    EXPECT_EQ(L"<NULL>", events[1].Text(1));
}

// The event goes out at error level with flag bit 0, and only then.
TEST(CatchProtocol, TraceNeedsErrorLevelAndFlagZero) {
    // Level 2 is just enough and level 1 is not; flags 0x2 lack bit 0, so even level 5 gets
    // nothing.
    const struct { UCHAR level; ULONG flags; size_t events; } table[] = {
        {2, 0x1, 1}, {5, 0x1, 1}, {1, 0x1, 0}, {5, 0x2, 0},
    };
    for (const auto& t : table) {
        // The cast prints the level as a number; a UCHAR would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "level " << int(t.level) << " flags " << t.flags);
        TraceRecorder recorder(t.level, t.flags);
        CExceptionInfo info;
        RunOperation(info, Clauses::AllocAtl, [] { AtlThrow(E_FAIL); });
        // The exception is recorded even in the rows where the trace is filtered out.
        EXPECT_TRUE(info.HasException());
        EXPECT_EQ(t.events, recorder.ExceptionEvents().size());
    }
}

} // namespace
