// White-box tests of the console's static control handler: each control
// event reaches its virtual on the process's console object, and that
// object is the newest one still alive. The system itself sends only
// Ctrl+C here (test_console); Ctrl+Break, close, log-off and shutdown come
// through the handler as the system would call it.
#include "dvConsole.h"
#include "console_recorder.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using dvLib::CConsole;
using testing_console::RecordingConsole;

namespace {

typedef RecordingConsole<CConsole> Recorder;

TEST(ConsoleControlHandler, EachEventReachesItsVirtual) {
    Recorder console(TRUE);
    struct Case {
        DWORD code;
        BOOL answer;
        std::vector<std::string> lines;
    } cases[] = {
        {CTRL_C_EVENT, TRUE, {"ctrl-c", "close"}},
        {CTRL_BREAK_EVENT, TRUE, {"ctrl-break", "close"}},
        {CTRL_CLOSE_EVENT, TRUE, {"close"}},
        {CTRL_LOGOFF_EVENT, TRUE, {"logoff", "close"}},
        {CTRL_SHUTDOWN_EVENT, TRUE, {"shutdown", "close"}},
        {3, FALSE, {}},
        {4, FALSE, {}},
        {0x1000, FALSE, {}},
    };
    for (const Case& c : cases) {
        console.Forget();
        EXPECT_EQ(c.answer, CConsole::ControlHandler(c.code)) << c.code;
        EXPECT_EQ(c.lines, console.Lines()) << c.code;
    }
}

TEST(ConsoleControlHandler, TheNewestLiveConsoleGetsTheEvents) {
    // None at all: not handled, so the system's next handler runs.
    EXPECT_FALSE(CConsole::ControlHandler(CTRL_C_EVENT));

    std::unique_ptr<Recorder> older(new Recorder(TRUE));
    Recorder newer(TRUE);
    EXPECT_TRUE(CConsole::ControlHandler(CTRL_CLOSE_EVENT));
    EXPECT_EQ(std::vector<std::string>{"close"}, newer.Lines());
    EXPECT_TRUE(older->Lines().empty());

    // The older one going away leaves the newer one in place.
    older.reset();
    newer.Forget();
    EXPECT_TRUE(CConsole::ControlHandler(CTRL_LOGOFF_EVENT));
    EXPECT_EQ((std::vector<std::string>{"logoff", "close"}), newer.Lines());
}

TEST(ConsoleControlHandler, TheDefaultsPassOnCloseAnswerOn) {
    Recorder unhandled(FALSE);
    for (DWORD code : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_FALSE(CConsole::ControlHandler(code)) << code;
}

TEST(ConsoleControlHandler, NoneAfterTheLastConsoleWent) {
    { Recorder gone(TRUE); }
    EXPECT_FALSE(CConsole::ControlHandler(CTRL_CLOSE_EVENT));
}

} // namespace
