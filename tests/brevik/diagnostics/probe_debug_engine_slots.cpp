// The slot witness of the analyzer's engine declarations: calls every
// engine method the failure analyzer uses, through the project's
// declarations, on the system engine's objects. Before each call it prints
// "slot: <method>" to standard error, where the engine's own log (with
// WINEDEBUG=trace+dbgeng,fixme+dbgeng) names the method it ran: a slot out
// of place shows as another name. Interfaces the engine does not offer are
// reported as "missing: <interface>" and their slots skipped.
#include "dvDebugEngine.h"
#include <stdio.h>

using namespace dvLib;

namespace {

// The name goes out before the call it announces and is flushed at once, so it precedes whatever
// the engine logs for that call. If the call crashes the process, the last line printed still
// names the method.
void Slot(const char* name) {
    fprintf(stderr, "slot: %s\n", name);
    fflush(stderr);
}

// On success the caller owns one reference and must release it. On failure the result is null, and
// main's check on the pointer then skips that interface's whole block.
template <typename T> T* Query(IDebugClient* client, const IID& iid, const char* name) {
    T* p = nullptr;
    if (FAILED(client->QueryInterface(iid, reinterpret_cast<void**>(&p))) || !p) {
        fprintf(stderr, "missing: %s\n", name);
        fflush(stderr);
        return nullptr;
    }
    return p;
}

} // namespace

int main() {
    HMODULE dll = LoadLibraryW(L"dbgeng.dll");
    // A missing DLL and a missing export both leave create null, so the check below handles them
    // alike. The step through void* avoids a compiler warning about casting between unrelated
    // function types.
    auto create = dll ? reinterpret_cast<engine::PFN_DEBUG_CREATE>(
                            reinterpret_cast<void*>(GetProcAddress(dll, "DebugCreate")))
                      : nullptr;
    IDebugClient* client = nullptr;
    if (!create || FAILED(create(engine::IID_Client, reinterpret_cast<void**>(&client)))) {
        fprintf(stderr, "no engine\n");
        return 1;
    }
    // Scratch outputs shared by the calls below. No result is checked, so a value may be left over
    // from an earlier call; only reaching the slot matters.
    ULONG u = 0, v = 0, w = 0;
    ULONG64 q = 0, args[4] = {};
    DEBUG_STACK_FRAME frames[2] = {};
    // Serves as context, event data, version block and exception record in turn, so it must stay
    // at least as large as the largest size passed with it.
    BYTE context[1232] = {};
    wchar_t text[64] = L"";
    DEBUG_MODULE_PARAMETERS parameters = {};

    Slot("OpenDumpFile");
    client->OpenDumpFile("C:\\no such dump.dmp");

    IDebugControl* control = Query<IDebugControl>(client, engine::IID_Control, "Control");
    IDebugControl2* control2 = Query<IDebugControl2>(client, engine::IID_Control2, "Control2");
    IDebugControl4* control4 = Query<IDebugControl4>(client, engine::IID_Control4, "Control4");
    if (control) {
        Slot("SetEngineOptions");
        control->SetEngineOptions(0x1D008);
        Slot("WaitForEvent");
        // With a timeout of 0 the call returns without waiting for an event.
        control->WaitForEvent(0, 0);
        Slot("GetDebuggeeType");
        control->GetDebuggeeType(&u, &v);
        Slot("ReadBugCheckData");
        control->ReadBugCheckData(&u, &args[0], &args[1], &args[2], &args[3]);
        Slot("GetActualProcessorType");
        control->GetActualProcessorType(&u);
        Slot("GetStackTrace");
        control->GetStackTrace(0, 0, 0, frames, 2, &u);
        Slot("GetLastEventInformation");
        // u is passed twice, for the event type and for the extra bytes used; one overwrites the
        // other, which is harmless as neither is read.
        control->GetLastEventInformation(&u, &v, &w, context, sizeof(context), &u, nullptr, 0, nullptr);
        // Each Query took its own reference, so this leaves client, control2 and control4 usable.
        control->Release();
    }
    if (control2) {
        Slot("GetCurrentTimeDate");
        control2->GetCurrentTimeDate(&u);
        control2->Release();
    }
    if (control4) {
        Slot("GetContextStackTrace");
        control4->GetContextStackTrace(context, sizeof(context), frames, 2, nullptr, 0, 0, &u);
        control4->Release();
    }

    IDebugSymbols* symbols = Query<IDebugSymbols>(client, engine::IID_Symbols, "Symbols");
    IDebugSymbols3* symbols3 = Query<IDebugSymbols3>(client, engine::IID_Symbols3, "Symbols3");
    if (symbols) {
        Slot("GetNumberModules");
        symbols->GetNumberModules(&u, &v);
        Slot("GetModuleByOffset");
        symbols->GetModuleByOffset(0x140001000, 0, &u, &q);
        Slot("GetModuleParameters");
        // With no array of bases the engine picks modules by index, here one starting at 0, which
        // fits the single structure.
        symbols->GetModuleParameters(1, nullptr, 0, &parameters);
        symbols->Release();
    }
    if (symbols3) {
        Slot("GetNameByOffsetWide");
        // The size counts characters, not bytes: 64 is the length of text.
        symbols3->GetNameByOffsetWide(0x140001000, text, 64, &u, nullptr);
        Slot("GetModuleVersionInformationWide");
        // The item "\" asks for the root block, VS_FIXEDFILEINFO: 13 fields of 4 bytes make the
        // 52.
        symbols3->GetModuleVersionInformationWide(0, 0, L"\\", context, 52, &u);
        Slot("GetModuleNameStringWide");
        symbols3->GetModuleNameStringWide(DEBUG_MODNAME_IMAGE, 0, 0, text, 64, &u);
        symbols3->Release();
    }

    IDebugAdvanced* advanced = Query<IDebugAdvanced>(client, engine::IID_Advanced, "Advanced");
    IDebugAdvanced2* advanced2 = Query<IDebugAdvanced2>(client, engine::IID_Advanced2, "Advanced2");
    if (advanced) {
        Slot("GetThreadContext");
        advanced->GetThreadContext(context, sizeof(context));
        advanced->Release();
    }
    if (advanced2) {
        Slot("Request");
        advanced2->Request(engine::RequestExceptionRecord, nullptr, 0, context, 152, &u);
        advanced2->Release();
    }

    IDebugSystemObjects* objects = Query<IDebugSystemObjects>(client, engine::IID_SystemObjects, "SystemObjects");
    IDebugSystemObjects4* objects4 =
        Query<IDebugSystemObjects4>(client, engine::IID_SystemObjects4, "SystemObjects4");
    if (objects) {
        ULONG ids[1] = {}, systemIds[1] = {};
        // Not the analyzer's: it shows where an engine's table has a gap.
        Slot("GetCurrentProcessId");
        objects->GetCurrentProcessId(&u);
        Slot("GetNumberThreads");
        objects->GetNumberThreads(&u);
        Slot("GetThreadIdsByIndex");
        // The count of 1 must not exceed the length of either array.
        objects->GetThreadIdsByIndex(0, 1, ids, systemIds);
        Slot("GetCurrentThreadId");
        objects->GetCurrentThreadId(&u);
        Slot("SetCurrentThreadId");
        objects->SetCurrentThreadId(0);
        Slot("GetCurrentThreadHandle");
        objects->GetCurrentThreadHandle(&q);
        Slot("GetThreadIdByHandle");
        // Takes the handle from GetCurrentThreadHandle; if that call failed, q still holds an
        // older value and the slot is exercised all the same.
        objects->GetThreadIdByHandle(q, &u);
        Slot("GetCurrentProcessSystemId");
        objects->GetCurrentProcessSystemId(&u);
        objects->Release();
    }
    if (objects4) {
        Slot("GetCurrentProcessExecutableNameWide");
        objects4->GetCurrentProcessExecutableNameWide(text, 64, &u);
        objects4->Release();
    }
    IDebugRegisters* registers = Query<IDebugRegisters>(client, engine::IID_Registers, "Registers");
    if (registers) {
        Slot("GetInstructionOffset");
        registers->GetInstructionOffset(&q);
        registers->Release();
    }

    Slot("EndSession");
    // Comes after the other interfaces are released and before client is, since the call goes
    // through client.
    client->EndSession(DEBUG_END_PASSIVE);
    client->Release();
    // Shows that the calls ran to the end; without it, the last slot line tells where the run
    // stopped.
    fprintf(stderr, "slot: end\n");
    return 0;
}
