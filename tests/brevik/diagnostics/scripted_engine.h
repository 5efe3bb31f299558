// Test support: a debugger engine whose answers come from a table. One
// object stands for the client, control, symbols, advanced, system-objects
// and registers interfaces (every version of each); the methods the failure
// analyzer calls answer from the object's public fields, and every other
// slot answers E_NOTIMPL. A method named in `failures` answers that code
// instead; every call is written to `calls` ("SetCurrentThreadId 7").
//
// Install it with UseScriptedEngine (the engine hook of the analyzer); an
// analyzer's Initialize then gets this object. The object is not freed by
// its last Release: `references` tells whether everything was given back.
#pragma once
#include "dvSoftwareFailureAnalyzerInternal.h"
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// A module's position in `modules` is its engine index. An offset belongs to it from base up to,
// but not including, base + size; where two ranges overlap, the earlier entry answers.
struct ScriptedModule {
    ULONG64 base;
    ULONG size;
    std::wstring name;   // the engine's module name
    std::wstring image;  // the image path
    ULONG timeDateStamp;
    // The dump's copy of the version resource; without it the analyzer
    // reads the image file.
    bool hasVersion;
    VS_FIXEDFILEINFO fixed;
    // Also decides under which path the company name is found. 0x04B00409 has the low word 0409
    // and the high word 04B0, so the item is \StringFileInfo\040904B0\CompanyName.
    DWORD translation;     // language in the low word, code page in the high; 0: none
    std::wstring company;  // empty: no CompanyName item
};

// The engine id is what SetCurrentThreadId and the handle functions match; the position in
// `threads` is what GetThreadIdsByIndex counts by. With a duplicate engine id, the first entry
// answers.
struct ScriptedThread {
    ULONG engineId;
    ULONG systemId;
    std::vector<ULONG64> frames;  // innermost first
};

// A caller holds a pointer to one of the faces. Its call goes through that face's table to a free
// function in scripted_detail, which follows the face back to this object, logs the call and
// answers from the fields. They are read at the time of the call, so a test may change them
// between two calls.
class ScriptedEngine {
public:
    // OpenDump
    ULONG debuggeeClass = DEBUG_CLASS_USER_WINDOWS;
    // WriteIdentity
    ULONG timeDate = 0;
    // Kernel dumps
    ULONG bugCheck = 0;
    ULONG processor = IMAGE_FILE_MACHINE_AMD64;
    // The current thread's context (GetThreadContext) and the exception's
    // (the context request); the request answers contextSize as the size.
    std::vector<BYTE> threadContext;
    // Copied into a zeroed buffer and cut to the caller's size. Its own length is not reported:
    // the answer to the request is contextSize, so the two can be made to disagree.
    std::vector<BYTE> exceptionContext;
    ULONG contextSize = 1232;
    EXCEPTION_RECORD64 record = {};
    bool recordWantsLongBuffer = false;  // 152 bytes answer E_INVALIDARG
    ULONG exceptionThread = 0;
    // The last event (the fallback when the requests fail).
    ULONG eventType = 2;
    ULONG eventThread = 0;
    std::vector<BYTE> eventExtra;
    // The registers interface, offered only when set.
    bool hasRegisters = false;
    ULONG64 instructionOffset = 0;

    std::vector<ScriptedModule> modules;
    // A lookup one byte past an entry fails with E_FAIL, and a hit reports displacement 0; no
    // nearest-symbol search takes place.
    std::map<ULONG64, std::wstring> symbols;  // by exact offset
    std::vector<ScriptedThread> threads;
    // SetCurrentThreadId moves it, and GetStackTrace and GetCurrentThreadHandle follow it. When no
    // entry of `threads` has this id, the stack walk succeeds with no frames.
    ULONG currentThread = 0;  // an engine id
    // What a walk from any given context yields, and how many frames more
    // than it filled the walk claims (an engine that miscounts).
    std::vector<ULONG64> contextFrames;
    ULONG framesOverclaimed = 0;
    ULONG processId = 0;
    std::wstring executable;

    // The key is the name handed to Fail, before an argument is appended: "SetCurrentThreadId",
    // not "SetCurrentThreadId 7". Requests are the exception, since their number is part of the
    // name ("Request " and the decimal value). "DebugCreate" makes the creation itself fail.
    std::map<std::string, HRESULT> failures;
    // Each version is refused by itself: with "Control4" here, a query for Control3 still
    // succeeds. A refused query does not count a reference.
    std::set<std::string> refusedInterfaces;  // "Control4", "Registers", ...
    // In call order, failed calls included. QueryInterface, AddRef, Release and the slots that
    // answer through NotImplemented add no entry.
    std::vector<std::string> calls;
    std::vector<ULONG> contextSizesWalked;  // GetContextStackTrace's context sizes
    // One count for all the faces together: up with each successful QueryInterface and each
    // AddRef, down with each Release. It can show that the sum is balanced, not which interface
    // was kept.
    LONG references = 0;

    ScriptedEngine();
    // The faces hold this object's address, so a copied object's faces would lead callers to the
    // source object.
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    // Compares the whole entry, arguments included: after a call logged as "SetCurrentThreadId 7",
    // asking for "SetCurrentThreadId" alone gives false.
    bool Called(const std::string& call) const {
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }

    // The engine hook's target.
    static HRESULT STDAPICALLTYPE Create(REFIID iid, PVOID* object);
    // The local static gives one slot for the whole program without a definition in a source file.
    // It is returned by reference so that UseScriptedEngine can assign to it.
    static ScriptedEngine*& Current() {
        static ScriptedEngine* current = nullptr;
        return current;
    }

    // One interface of the object: what its vtable's functions get as this.
    struct Face {
        // Must stay the first field: a COM caller takes the first pointer-sized bytes of the
        // object as its function table.
        void* const* vtable;
        ScriptedEngine* engine;
    };
    // These values index both `faces` and the rows of Tables::table, so FaceCount has to stay
    // last.
    enum { FaceClient, FaceControl, FaceSymbols, FaceAdvanced, FaceSystemObjects, FaceRegisters, FaceCount };
    Face faces[FaceCount];

    // Helpers of the slot functions.
    bool Fail(const std::string& method, HRESULT& hr) {
        // Logged before the lookup, so a failing call is recorded too. It also makes calls.back()
        // this call's entry, to which the slot functions append their arguments.
        calls.push_back(method);
        auto it = failures.find(method);
        // hr is left alone here; the callers that return it afterwards rely on the S_OK they put
        // in before.
        if (it == failures.end()) return false;
        hr = it->second;
        return true;
    }
    const ScriptedModule* ModuleAt(ULONG64 offset, ULONG* index) const {
        for (size_t i = 0; i < modules.size(); ++i) {
            // Subtracting after the base check avoids the sum base + size, which could wrap for a
            // module near the top of the address space. With base 0x1000 and size 0x200, 0x11FF is
            // inside and 0x1200 is not.
            if (offset >= modules[i].base && offset - modules[i].base < modules[i].size) {
                if (index) *index = (ULONG)i;
                return &modules[i];
            }
        }
        return nullptr;
    }
    const ScriptedThread* Thread(ULONG engineId) const {
        for (const ScriptedThread& t : threads)
            if (t.engineId == engineId) return &t;
        return nullptr;
    }
};

// The slot of a virtual member function: GCC's member pointers hold one
// more than the slot's byte offset in the table.
template <typename M> size_t EngineSlotOf(M member) {
    // The two words of a member pointer in this layout. Only the first is used; for a virtual
    // function it holds the table offset and not a code address.
    struct {
        uintptr_t pointer;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof(raw) == sizeof(member), "a GCC member pointer");
    std::memcpy(&raw, &member, sizeof(raw));
    // In a 64-bit build the fourth function of a table lies at byte 24, its member pointer holds
    // 25, and (25 - 1) / 8 gives slot 3.
    return (raw.pointer - 1) / sizeof(void*);
}

namespace scripted_detail {

using E = ScriptedEngine;
using F = ScriptedEngine::Face;

inline E& Of(F* self) { return *self->engine; }

// Copies a text the way the engine does: the needed size in units
// (terminator included), S_FALSE when the buffer was too small.
inline HRESULT CopyText(const std::wstring& text, PWSTR buffer, ULONG size, PULONG needed) {
    // Reported before the buffer is looked at, so a call with a null buffer or size 0 serves as a
    // size query and succeeds.
    if (needed) *needed = (ULONG)text.size() + 1;
    if (!buffer || size == 0) return S_OK;
    // One unit is kept back for the terminator. A text of 8 units in a buffer of 5 yields 4 units
    // and the terminator, needed 9 and S_FALSE; a buffer of 9 takes it whole.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n * sizeof(wchar_t));
    buffer[n] = L'\0';
    return n == text.size() ? S_OK : S_FALSE;
}

// The counterpart of CopyText for raw data: sizes are in bytes and no terminator is added. Only a
// null buffer makes it a size query; a real buffer with size 0 gets S_FALSE when there is data to
// copy.
inline HRESULT CopyBytes(const void* data, ULONG length, PVOID buffer, ULONG size, PULONG needed) {
    if (needed) *needed = length;
    if (!buffer) return S_OK;
    std::memcpy(buffer, data, length < size ? length : size);
    return length <= size ? S_OK : S_FALSE;
}

// Stands in slots of many signatures although it takes no parameters. That works in the x64
// calling convention, where the caller cleans up the arguments; a 32-bit stdcall function would
// have to remove them itself.
inline HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }

inline HRESULT STDMETHODCALLTYPE QueryInterface(F* self, REFIID iid, PVOID* out) {
    using namespace dvLib::engine;
    E& e = Of(self);
    struct Entry {
        const IID* iid;
        int face;
        const char* name;
    };
    // Versions of one interface share a face because each later version extends the earlier one's
    // table, so one row of functions serves them all. The names are the keys that
    // refusedInterfaces is checked against. IUnknown leads to the client face from any starting
    // face, which keeps the object's COM identity the same.
    static const Entry table[] = {
        {&IID_Client, E::FaceClient, "Client"},
        {&IID_Client2, E::FaceClient, "Client2"},
        {&IID_Client3, E::FaceClient, "Client3"},
        {&IID_Client4, E::FaceClient, "Client4"},
        {&IID_Control, E::FaceControl, "Control"},
        {&IID_Control2, E::FaceControl, "Control2"},
        {&IID_Control3, E::FaceControl, "Control3"},
        {&IID_Control4, E::FaceControl, "Control4"},
        {&IID_Symbols, E::FaceSymbols, "Symbols"},
        {&IID_Symbols2, E::FaceSymbols, "Symbols2"},
        {&IID_Symbols3, E::FaceSymbols, "Symbols3"},
        {&IID_Advanced, E::FaceAdvanced, "Advanced"},
        {&IID_Advanced2, E::FaceAdvanced, "Advanced2"},
        {&IID_SystemObjects, E::FaceSystemObjects, "SystemObjects"},
        {&IID_SystemObjects2, E::FaceSystemObjects, "SystemObjects2"},
        {&IID_SystemObjects3, E::FaceSystemObjects, "SystemObjects3"},
        {&IID_SystemObjects4, E::FaceSystemObjects, "SystemObjects4"},
        {&IID_Registers, E::FaceRegisters, "Registers"},
        {&IID_IUnknown, E::FaceClient, "Unknown"},
    };
    *out = nullptr;
    for (const Entry& entry : table) {
        if (!IsEqualIID(iid, *entry.iid)) continue;
        if (e.refusedInterfaces.count(entry.name) || (entry.face == E::FaceRegisters && !e.hasRegisters))
            return E_NOINTERFACE;
        *out = &e.faces[entry.face];
        // Counted only once the face has been handed out, so the refusals above and an unknown id
        // leave the count as it was.
        ++e.references;
        return S_OK;
    }
    return E_NOINTERFACE;
}
inline ULONG STDMETHODCALLTYPE AddRef(F* self) { return (ULONG)++Of(self).references; }
inline ULONG STDMETHODCALLTYPE Release(F* self) { return (ULONG)--Of(self).references; }

// Client
inline HRESULT STDMETHODCALLTYPE OpenDumpFile(F* self, PCSTR file) {
    HRESULT hr = S_OK;
    // Fail's result is not needed: hr holds either S_OK or the scripted code, and the file name
    // has to be logged in both cases.
    Of(self).Fail("OpenDumpFile", hr);
    // A std::string must not be built from a null pointer, so a null name is logged as a text of
    // its own.
    Of(self).calls.back() += std::string(" ") + (file ? file : "(null)");
    return hr;
}
inline HRESULT STDMETHODCALLTYPE EndSession(F* self, ULONG flags) {
    HRESULT hr = S_OK;
    Of(self).Fail("EndSession", hr);
    return hr;
}

// Control
inline HRESULT STDMETHODCALLTYPE SetEngineOptions(F* self, ULONG options) {
    HRESULT hr = S_OK;
    Of(self).Fail("SetEngineOptions", hr);
    Of(self).calls.back() += " " + std::to_string(options);
    return hr;
}
inline HRESULT STDMETHODCALLTYPE WaitForEvent(F* self, ULONG flags, ULONG timeout) {
    HRESULT hr = S_OK;
    Of(self).Fail("WaitForEvent", hr);
    return hr;
}
inline HRESULT STDMETHODCALLTYPE GetDebuggeeType(F* self, PULONG debuggeeClass, PULONG qualifier) {
    HRESULT hr = S_OK;
    // On a scripted failure the outputs stay unwritten, so a caller that reads them regardless
    // sees its own earlier values. The other functions with this early return do the same.
    if (Of(self).Fail("GetDebuggeeType", hr)) return hr;
    *debuggeeClass = Of(self).debuggeeClass;
    *qualifier = 0;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE ReadBugCheckData(F* self, PULONG code, PULONG64 a1, PULONG64 a2, PULONG64 a3,
                                                  PULONG64 a4) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("ReadBugCheckData", hr)) return hr;
    *code = Of(self).bugCheck;
    *a1 = *a2 = *a3 = *a4 = 0;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetActualProcessorType(F* self, PULONG type) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetActualProcessorType", hr)) return hr;
    *type = Of(self).processor;
    return S_OK;
}
inline HRESULT FillFrames(const std::vector<ULONG64>& offsets, PDEBUG_STACK_FRAME frames, ULONG size,
                          PULONG filled) {
    ULONG n = 0;
    // Stops at the shorter of the buffer and the script: three offsets and room for two give two
    // frames, filled 2 and still S_OK. The cut is not reported.
    for (; n < size && n < offsets.size(); ++n) {
        std::memset(&frames[n], 0, sizeof(frames[n]));
        frames[n].InstructionOffset = offsets[n];
        frames[n].FrameNumber = n;
    }
    if (filled) *filled = n;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetStackTrace(F* self, ULONG64, ULONG64, ULONG64, PDEBUG_STACK_FRAME frames,
                                               ULONG size, PULONG filled) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetStackTrace", hr)) return hr;
    const ScriptedThread* thread = e.Thread(e.currentThread);
    // The three starting offsets are ignored; the frames depend on the current thread alone, so a
    // caller has to select the thread first.
    return FillFrames(thread ? thread->frames : std::vector<ULONG64>(), frames, size, filled);
}
inline HRESULT STDMETHODCALLTYPE GetLastEventInformation(F* self, PULONG type, PULONG process, PULONG thread,
                                                         PVOID extra, ULONG extraSize, PULONG extraUsed, PSTR,
                                                         ULONG, PULONG) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetLastEventInformation", hr)) return hr;
    *type = e.eventType;
    *process = e.processId;
    *thread = e.eventThread;
    // The type, process and thread are already written here, so a buffer too small for the extra
    // bytes gives S_FALSE with those three valid and the bytes cut.
    return CopyBytes(e.eventExtra.data(), (ULONG)e.eventExtra.size(), extra, extraSize, extraUsed);
}
inline HRESULT STDMETHODCALLTYPE GetCurrentTimeDate(F* self, PULONG timeDate) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetCurrentTimeDate", hr)) return hr;
    *timeDate = Of(self).timeDate;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetContextStackTrace(F* self, PVOID context, ULONG contextSize,
                                                      PDEBUG_STACK_FRAME frames, ULONG size, PVOID, ULONG, ULONG,
                                                      PULONG filled) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetContextStackTrace", hr)) return hr;
    // Recorded after the failure check: a walk scripted to fail appears in `calls` but adds no
    // size here.
    e.contextSizesWalked.push_back(contextSize);
    hr = FillFrames(e.contextFrames, frames, size, filled);
    // Raises the count only, not the frames written: with four context frames and an overclaim of
    // 2 the caller is told 6, and entries 4 and 5 of its buffer are as it left them.
    if (filled) *filled += e.framesOverclaimed;
    return hr;
}

// Symbols
inline HRESULT STDMETHODCALLTYPE GetNumberModules(F* self, PULONG loaded, PULONG unloaded) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetNumberModules", hr)) return hr;
    *loaded = (ULONG)Of(self).modules.size();
    *unloaded = 0;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetModuleByOffset(F* self, ULONG64 offset, ULONG start, PULONG index,
                                                   PULONG64 base) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetModuleByOffset", hr)) return hr;
    // ModuleAt writes the index only on a hit, so a miss leaves it untouched. The start index is
    // ignored and the search begins at the first module.
    const ScriptedModule* module = e.ModuleAt(offset, index);
    if (!module) return E_INVALIDARG;
    if (base) *base = module->base;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetModuleParameters(F* self, ULONG count, PULONG64 bases, ULONG start,
                                                     PDEBUG_MODULE_PARAMETERS parameters) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetModuleParameters", hr)) return hr;
    // Serves just one way of asking: a single module, by index, with no list of bases. Another
    // form gets E_INVALIDARG.
    if (count != 1 || bases || start >= e.modules.size()) return E_INVALIDARG;
    std::memset(parameters, 0, sizeof(*parameters));
    parameters->Base = e.modules[start].base;
    parameters->Size = e.modules[start].size;
    parameters->TimeDateStamp = e.modules[start].timeDateStamp;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetNameByOffsetWide(F* self, ULONG64 offset, PWSTR buffer, ULONG size,
                                                     PULONG needed, PULONG64 displacement) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetNameByOffsetWide", hr)) return hr;
    auto it = e.symbols.find(offset);
    if (it == e.symbols.end()) return E_FAIL;
    if (displacement) *displacement = 0;
    return CopyText(it->second, buffer, size, needed);
}
inline HRESULT STDMETHODCALLTYPE GetModuleVersionInformationWide(F* self, ULONG index, ULONG64 base, PCWSTR item,
                                                                 PVOID buffer, ULONG size, PULONG needed) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetModuleVersionInformationWide", hr)) return hr;
    // Missing version data and an unknown item below give the same code, so a caller cannot tell
    // them apart by the result.
    if (index >= e.modules.size() || !e.modules[index].hasVersion) return E_NOINTERFACE;
    const ScriptedModule& module = e.modules[index];
    std::wstring what(item);
    if (what == L"\\") return CopyBytes(&module.fixed, sizeof(module.fixed), buffer, size, needed);
    if (what == L"\\VarFileInfo\\Translation" && module.translation)
        return CopyBytes(&module.translation, sizeof(module.translation), buffer, size, needed);
    // The finished path has 36 units and its terminator, so 64 leave room. With translation 0 the
    // eight digits are zeros, and the company is still found under that path.
    wchar_t company[64];
    swprintf(company, 64, L"\\StringFileInfo\\%04X%04X\\CompanyName", LOWORD(module.translation),
             HIWORD(module.translation));
    // The length is in bytes and includes the terminator, unlike the unit counts of CopyText:
    // "Acme" is (4 + 1) * 2 = 10 bytes with Windows' two-byte wchar_t.
    if (what == company && !module.company.empty())
        return CopyBytes(module.company.c_str(), (ULONG)((module.company.size() + 1) * sizeof(wchar_t)), buffer,
                         size, needed);
    return E_NOINTERFACE;
}
inline HRESULT STDMETHODCALLTYPE GetModuleNameStringWide(F* self, ULONG which, ULONG index, ULONG64 base,
                                                         PWSTR buffer, ULONG size, PULONG needed) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetModuleNameStringWide", hr)) return hr;
    if (index >= e.modules.size()) return E_INVALIDARG;
    if (which == DEBUG_MODNAME_MODULE) return CopyText(e.modules[index].name, buffer, size, needed);
    if (which == DEBUG_MODNAME_IMAGE) return CopyText(e.modules[index].image, buffer, size, needed);
    return E_INVALIDARG;
}

// Advanced
inline HRESULT STDMETHODCALLTYPE GetThreadContext(F* self, PVOID context, ULONG size) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetThreadContext", hr)) return hr;
    // Appended after the failure check, so a scripted failure is logged as the bare name, unlike
    // in SetCurrentThreadId, which logs its argument either way.
    e.calls.back() += " " + std::to_string(size);
    // Cleared first because the script may hold fewer bytes than the caller's buffer: 100 bytes in
    // a buffer of 1000 leave 900 zeros, not leftovers from an earlier call.
    std::memset(context, 0, size);
    std::memcpy(context, e.threadContext.data(), e.threadContext.size() < size ? e.threadContext.size() : size);
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE Request(F* self, ULONG request, PVOID, ULONG, PVOID out, ULONG outSize,
                                         PULONG outUsed) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    // With the number in the name, one request can be made to fail while the others succeed, and
    // the log tells them apart.
    if (e.Fail("Request " + std::to_string(request), hr)) return hr;
    switch (request) {
    case dvLib::engine::RequestExceptionRecord:
        // The record itself is 152 bytes. With the flag set, a buffer of exactly that size is
        // turned down, while one of 160 gets the record and a used size of 152.
        if (e.recordWantsLongBuffer && outSize < 160) return E_INVALIDARG;
        return CopyBytes(&e.record, sizeof(e.record), out, outSize, outUsed);
    case dvLib::engine::RequestExceptionContext:
        std::memset(out, 0, outSize);
        std::memcpy(out, e.exceptionContext.data(),
                    e.exceptionContext.size() < outSize ? e.exceptionContext.size() : outSize);
        // The scripted size goes out whatever was copied, even if it is larger than the caller's
        // buffer.
        if (outUsed) *outUsed = e.contextSize;
        return S_OK;
    case dvLib::engine::RequestExceptionThread:
        return CopyBytes(&e.exceptionThread, sizeof(e.exceptionThread), out, outSize, outUsed);
    }
    return E_NOTIMPL;
}

// System objects
inline HRESULT STDMETHODCALLTYPE GetNumberThreads(F* self, PULONG number) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetNumberThreads", hr)) return hr;
    *number = (ULONG)Of(self).threads.size();
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetThreadIdsByIndex(F* self, ULONG start, ULONG count, PULONG ids, PULONG sysIds) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    if (e.Fail("GetThreadIdsByIndex", hr)) return hr;
    if (start + count > e.threads.size()) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
        if (ids) ids[i] = e.threads[start + i].engineId;
        if (sysIds) sysIds[i] = e.threads[start + i].systemId;
    }
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetCurrentThreadId(F* self, PULONG id) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetCurrentThreadId", hr)) return hr;
    *id = Of(self).currentThread;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE SetCurrentThreadId(F* self, ULONG id) {
    E& e = Of(self);
    HRESULT hr = S_OK;
    // The result is kept rather than acted on at once, so that the id reaches the log entry before
    // a scripted failure returns.
    bool fail = e.Fail("SetCurrentThreadId", hr);
    e.calls.back() += " " + std::to_string(id);
    if (fail) return hr;
    // An id that is not in `threads` leaves the current thread as it was.
    if (!e.Thread(id)) return E_INVALIDARG;
    e.currentThread = id;
    return S_OK;
}
// A thread's handle here is its engine id plus 0x1000.
inline HRESULT STDMETHODCALLTYPE GetCurrentThreadHandle(F* self, PULONG64 handle) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetCurrentThreadHandle", hr)) return hr;
    *handle = Of(self).currentThread + 0x1000;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetThreadIdByHandle(F* self, ULONG64 handle, PULONG id) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetThreadIdByHandle", hr)) return hr;
    // Undoes GetCurrentThreadHandle: handle 0x1007 is engine id 7. The id is handed out only if
    // such a thread is scripted.
    if (!Of(self).Thread((ULONG)(handle - 0x1000))) return E_INVALIDARG;
    *id = (ULONG)(handle - 0x1000);
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetCurrentProcessSystemId(F* self, PULONG id) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetCurrentProcessSystemId", hr)) return hr;
    *id = Of(self).processId;
    return S_OK;
}
inline HRESULT STDMETHODCALLTYPE GetCurrentProcessExecutableNameWide(F* self, PWSTR buffer, ULONG size,
                                                                     PULONG needed) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetCurrentProcessExecutableNameWide", hr)) return hr;
    return CopyText(Of(self).executable, buffer, size, needed);
}

// Registers
inline HRESULT STDMETHODCALLTYPE GetInstructionOffset(F* self, PULONG64 offset) {
    HRESULT hr = S_OK;
    if (Of(self).Fail("GetInstructionOffset", hr)) return hr;
    *offset = Of(self).instructionOffset;
    return S_OK;
}

// Every slot E_NOTIMPL but those the analyzer calls.
struct Tables {
    enum { Slots = 256 };
    void* table[E::FaceCount][Slots];

    // The interface's own declaration supplies the slot, so no slot numbers are kept by hand. The
    // function's signature is not checked against the member's, because both go through untyped
    // pointers: they must be kept in step by eye.
    template <typename M> void Put(int face, M member, void* function) {
        size_t slot = EngineSlotOf(member);
        if (slot < Slots) table[face][slot] = function;
    }

    Tables() {
        // Has to come before the entries below, which overwrite single slots; a slot not set later
        // keeps NotImplemented and never holds a null pointer.
        for (auto& face : table)
            for (void*& slot : face) slot = reinterpret_cast<void*>(&NotImplemented);
        for (int face = 0; face < E::FaceCount; ++face) {
            // QueryInterface, AddRef and Release take the first three slots of every COM
            // interface, in this order, so each face gets them.
            table[face][0] = reinterpret_cast<void*>(&QueryInterface);
            table[face][1] = reinterpret_cast<void*>(&AddRef);
            table[face][2] = reinterpret_cast<void*>(&Release);
        }
#define DV_PUT(face, member, function) Put(E::face, member, reinterpret_cast<void*>(&function))
        DV_PUT(FaceClient, &IDebugClient::OpenDumpFile, OpenDumpFile);
        DV_PUT(FaceClient, &IDebugClient::EndSession, EndSession);
        DV_PUT(FaceControl, &IDebugControl::SetEngineOptions, SetEngineOptions);
        DV_PUT(FaceControl, &IDebugControl::WaitForEvent, WaitForEvent);
        DV_PUT(FaceControl, &IDebugControl::GetDebuggeeType, GetDebuggeeType);
        DV_PUT(FaceControl, &IDebugControl::ReadBugCheckData, ReadBugCheckData);
        DV_PUT(FaceControl, &IDebugControl::GetActualProcessorType, GetActualProcessorType);
        DV_PUT(FaceControl, &IDebugControl::GetStackTrace, GetStackTrace);
        DV_PUT(FaceControl, &IDebugControl::GetLastEventInformation, GetLastEventInformation);
        // A method that a later version added lies further along in the same row, so it can be set
        // through that version's type beside the ones from IDebugControl.
        DV_PUT(FaceControl, &IDebugControl2::GetCurrentTimeDate, GetCurrentTimeDate);
        DV_PUT(FaceControl, &IDebugControl4::GetContextStackTrace, GetContextStackTrace);
        DV_PUT(FaceSymbols, &IDebugSymbols::GetNumberModules, GetNumberModules);
        DV_PUT(FaceSymbols, &IDebugSymbols::GetModuleByOffset, GetModuleByOffset);
        DV_PUT(FaceSymbols, &IDebugSymbols::GetModuleParameters, GetModuleParameters);
        DV_PUT(FaceSymbols, &IDebugSymbols3::GetNameByOffsetWide, GetNameByOffsetWide);
        DV_PUT(FaceSymbols, &IDebugSymbols3::GetModuleVersionInformationWide, GetModuleVersionInformationWide);
        DV_PUT(FaceSymbols, &IDebugSymbols3::GetModuleNameStringWide, GetModuleNameStringWide);
        DV_PUT(FaceAdvanced, &IDebugAdvanced::GetThreadContext, GetThreadContext);
        DV_PUT(FaceAdvanced, &IDebugAdvanced2::Request, Request);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetNumberThreads, GetNumberThreads);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetThreadIdsByIndex, GetThreadIdsByIndex);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetCurrentThreadId, GetCurrentThreadId);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::SetCurrentThreadId, SetCurrentThreadId);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetCurrentThreadHandle, GetCurrentThreadHandle);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetThreadIdByHandle, GetThreadIdByHandle);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects::GetCurrentProcessSystemId, GetCurrentProcessSystemId);
        DV_PUT(FaceSystemObjects, &IDebugSystemObjects4::GetCurrentProcessExecutableNameWide,
               GetCurrentProcessExecutableNameWide);
        DV_PUT(FaceRegisters, &IDebugRegisters::GetInstructionOffset, GetInstructionOffset);
#undef DV_PUT
    }
};

// Built on first use and shared by every engine object. The tables hold functions only and stay
// unchanged; what differs between objects is reached through the face.
inline const Tables& TheTables() {
    static const Tables tables;
    return tables;
}

} // namespace scripted_detail

// Defined after the tables because it needs them complete. Each face gets its row and the way back
// to this object, so the object must not move while callers hold interfaces.
inline ScriptedEngine::ScriptedEngine() {
    for (int i = 0; i < FaceCount; ++i) faces[i] = {scripted_detail::TheTables().table[i], this};
}

inline HRESULT STDAPICALLTYPE ScriptedEngine::Create(REFIID iid, PVOID* object) {
    ScriptedEngine* engine = Current();
    if (!engine) return E_FAIL;
    HRESULT hr = S_OK;
    // The creation is logged and can be made to fail like a method, although no table slot stands
    // behind it.
    if (engine->Fail("DebugCreate", hr)) return hr;
    // The client face is just a starting point: the id asked for decides which face comes back,
    // and the reference is counted there.
    return scripted_detail::QueryInterface(&engine->faces[FaceClient], iid, object);
}

// Puts the engine in place of the system's for the object's lifetime.
class UseScriptedEngine {
public:
    explicit UseScriptedEngine(ScriptedEngine& engine) {
        // Set before the hook, so that a creation arriving through the hook already finds an
        // engine. The engine is borrowed, not owned, and has to outlive this object.
        ScriptedEngine::Current() = &engine;
        dvLib::detail::SetDebugCreateHook(&ScriptedEngine::Create);
    }
    ~UseScriptedEngine() {
        // The reverse order of the constructor: the hook goes first, then the engine behind it.
        // Nothing earlier is restored, so after a nested object ends, the outer one's engine is no
        // longer installed.
        dvLib::detail::SetDebugCreateHook(nullptr);
        ScriptedEngine::Current() = nullptr;
    }
    UseScriptedEngine(const UseScriptedEngine&) = delete;
    UseScriptedEngine& operator=(const UseScriptedEngine&) = delete;
};

} // namespace testing_support
