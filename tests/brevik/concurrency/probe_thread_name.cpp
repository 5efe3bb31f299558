// Runs under the debugger of test_thread_debugger.cpp. A worker named
// through its parameters returns 42 from Run once its name has been given; a
// name is given for a thread by id; a task pool made while the debugger is
// attached starts one worker, which names itself. The exit code says which
// step failed (0: none). Without a debugger nothing is raised and the steps
// pass all the same.
#include "dvTaskScheduler.h"
#include "dvThread.h"

namespace {

class CNamedWorker : public dvLib::CThread {
protected:
    DWORD Run() override { return 42; }
};

} // namespace

int main() {
    CNamedWorker worker;
    worker.GetParameters().m_strName = "dv named worker";
    worker.GetParameters().m_bWaitForStart = TRUE;
    if (!worker.Create()) return 1;
    if (!worker.Wait(30000)) return 2;
    DWORD code = 0;
    if (!GetExitCodeThread(worker.GetHandle(), &code) || code != 42) return 3;
    if (!dvLib::CThread::SetDebuggerThreadName(1234, "dv thread 1234")) return 4;
    {
        dvLib::CTaskThreadPool pool;
        if (!pool.Start(1)) return 5;
    }
    return 0;
}
