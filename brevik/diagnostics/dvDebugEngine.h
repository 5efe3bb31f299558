// The debugger engine's interfaces as the failure analyzer calls them.
//
// The toolchain's dbgeng.h stops one version short of what the analyzer
// needs: it lacks the fourth control interface (the stack walk from a given
// context), the third symbols interface (the wide names and the dump's copy
// of a version resource), the second advanced interface (the exception
// record and context requests) and the fourth system-objects interface (the
// executable's wide name). They are declared here, each extending the
// toolchain's previous version. A slot the analyzer never calls is declared
// by name only, without its parameters: it is there to keep the order, and
// nothing may call it through these declarations.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <dbgeng.h>

namespace dvLib {
namespace engine {

// {27FE5639-8407-4F47-8364-EE118FB08AC8} and the others: the engine's own
// identifiers, spelled out here so that no import library has to supply them.
constexpr IID IID_Client = {0x27fe5639, 0x8407, 0x4f47, {0x83, 0x64, 0xee, 0x11, 0x8f, 0xb0, 0x8a, 0xc8}};
constexpr IID IID_Client2 = {0xedbed635, 0x372e, 0x4dab, {0xbb, 0xfe, 0xed, 0x0d, 0x2f, 0x63, 0xbe, 0x81}};
constexpr IID IID_Client3 = {0xdd492d7f, 0x71b8, 0x4ad6, {0xa8, 0xdc, 0x1c, 0x88, 0x74, 0x79, 0xff, 0x91}};
constexpr IID IID_Client4 = {0xca83c3de, 0x5089, 0x4cf8, {0x93, 0xc8, 0xd8, 0x92, 0x38, 0x7f, 0x2a, 0x5e}};
constexpr IID IID_Control = {0x5182e668, 0x105e, 0x416e, {0xad, 0x92, 0x24, 0xef, 0x80, 0x04, 0x24, 0xba}};
constexpr IID IID_Control2 = {0xd4366723, 0x44df, 0x4bed, {0x8c, 0x7e, 0x4c, 0x05, 0x42, 0x4f, 0x45, 0x88}};
constexpr IID IID_Control3 = {0x7df74a86, 0xb03f, 0x407f, {0x90, 0xab, 0xa2, 0x0d, 0xad, 0xce, 0xad, 0x08}};
constexpr IID IID_Control4 = {0x94e60ce9, 0x9b41, 0x4b19, {0x9f, 0xc0, 0x6d, 0x9e, 0xb3, 0x52, 0x72, 0xb3}};
constexpr IID IID_Symbols = {0x8c31e98c, 0x983a, 0x48a5, {0x90, 0x16, 0x6f, 0xe5, 0xd6, 0x67, 0xa9, 0x50}};
constexpr IID IID_Symbols2 = {0x3a707211, 0xafdd, 0x4495, {0xad, 0x4f, 0x56, 0xfe, 0xcd, 0xf8, 0x16, 0x3f}};
constexpr IID IID_Symbols3 = {0xf02fbecc, 0x50ac, 0x4f36, {0x9a, 0xd9, 0xc9, 0x75, 0xe8, 0xf3, 0x2f, 0xf8}};
constexpr IID IID_Advanced = {0xf2df5f53, 0x071f, 0x47bd, {0x9d, 0xe6, 0x57, 0x34, 0xc3, 0xfe, 0xd6, 0x89}};
constexpr IID IID_Advanced2 = {0x716d14c9, 0x119b, 0x4ba5, {0xaf, 0x1f, 0x08, 0x90, 0xe6, 0x72, 0x41, 0x6a}};
constexpr IID IID_SystemObjects = {0x6b86fe2c, 0x2c4f, 0x4f0c, {0x9d, 0xa2, 0x17, 0x43, 0x11, 0xac, 0xc3, 0x27}};
constexpr IID IID_SystemObjects2 = {0x0ae9f5ff, 0x1852, 0x4679, {0xb0, 0x55, 0x49, 0x4b, 0xee, 0x64, 0x07, 0xee}};
constexpr IID IID_SystemObjects3 = {0xe9676e2f, 0xe286, 0x4ea3, {0xb0, 0xf9, 0xdf, 0xe5, 0xd9, 0xfc, 0x33, 0x0e}};
constexpr IID IID_SystemObjects4 = {0x489468e6, 0x7d0f, 0x4af5, {0x87, 0xab, 0x25, 0x20, 0x74, 0x54, 0xd5, 0x53}};
constexpr IID IID_Registers = {0xce289126, 0x9e84, 0x45a7, {0x93, 0x7e, 0x67, 0xbb, 0x18, 0x69, 0x14, 0x93}};

// The engine's entry point.
typedef HRESULT(STDAPICALLTYPE* PFN_DEBUG_CREATE)(REFIID interfaceId, PVOID* object);

// The requests of the second advanced interface that the analyzer makes.
enum : ULONG {
    RequestExceptionContext = 1,
    RequestExceptionThread = 2,
    RequestExceptionRecord = 3,
};

// The event type of an exception in the last-event information.
enum : ULONG { EventException = 2 };

} // namespace engine
} // namespace dvLib

// A slot kept for its place in the order only.
#define DV_ENGINE_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

struct IDebugControl4 : public IDebugControl3 {
    DV_ENGINE_SLOT(GetLogFileWide);
    DV_ENGINE_SLOT(OpenLogFileWide);
    DV_ENGINE_SLOT(InputWide);
    DV_ENGINE_SLOT(ReturnInputWide);
    DV_ENGINE_SLOT(OutputWide);
    DV_ENGINE_SLOT(OutputVaListWide);
    DV_ENGINE_SLOT(ControlledOutputWide);
    DV_ENGINE_SLOT(ControlledOutputVaListWide);
    DV_ENGINE_SLOT(OutputPromptWide);
    DV_ENGINE_SLOT(OutputPromptVaListWide);
    DV_ENGINE_SLOT(GetPromptTextWide);
    DV_ENGINE_SLOT(AssembleWide);
    DV_ENGINE_SLOT(DisassembleWide);
    DV_ENGINE_SLOT(GetProcessorTypeNamesWide);
    DV_ENGINE_SLOT(GetTextMacroWide);
    DV_ENGINE_SLOT(SetTextMacroWide);
    DV_ENGINE_SLOT(EvaluateWide);
    DV_ENGINE_SLOT(ExecuteWide);
    DV_ENGINE_SLOT(ExecuteCommandFileWide);
    DV_ENGINE_SLOT(GetBreakpointByIndex2);
    DV_ENGINE_SLOT(GetBreakpointById2);
    DV_ENGINE_SLOT(AddBreakpoint2);
    DV_ENGINE_SLOT(RemoveBreakpoint2);
    DV_ENGINE_SLOT(AddExtensionWide);
    DV_ENGINE_SLOT(GetExtensionByPathWide);
    DV_ENGINE_SLOT(CallExtensionWide);
    DV_ENGINE_SLOT(GetExtensionFunctionWide);
    DV_ENGINE_SLOT(GetEventFilterTextWide);
    DV_ENGINE_SLOT(GetEventFilterCommandWide);
    DV_ENGINE_SLOT(SetEventFilterCommandWide);
    DV_ENGINE_SLOT(GetSpecificFilterArgumentWide);
    DV_ENGINE_SLOT(SetSpecificFilterArgumentWide);
    DV_ENGINE_SLOT(GetExceptionFilterSecondCommandWide);
    DV_ENGINE_SLOT(SetExceptionFilterSecondCommandWide);
    DV_ENGINE_SLOT(GetLastEventInformationWide);
    DV_ENGINE_SLOT(GetTextReplacementWide);
    DV_ENGINE_SLOT(SetTextReplacementWide);
    DV_ENGINE_SLOT(SetExpressionSyntaxByNameWide);
    DV_ENGINE_SLOT(GetExpressionSyntaxNamesWide);
    DV_ENGINE_SLOT(GetEventIndexDescriptionWide);
    DV_ENGINE_SLOT(GetLogFile2);
    DV_ENGINE_SLOT(OpenLogFile2);
    DV_ENGINE_SLOT(GetLogFile2Wide);
    DV_ENGINE_SLOT(OpenLogFile2Wide);
    DV_ENGINE_SLOT(GetSystemVersionValues);
    DV_ENGINE_SLOT(GetSystemVersionString);
    DV_ENGINE_SLOT(GetSystemVersionStringWide);
    // Walks the stack from the given context instead of the current thread's.
    virtual HRESULT STDMETHODCALLTYPE GetContextStackTrace(PVOID startContext, ULONG startContextSize,
                                                           PDEBUG_STACK_FRAME frames, ULONG framesSize,
                                                           PVOID frameContexts, ULONG frameContextsSize,
                                                           ULONG frameContextsEntrySize, PULONG framesFilled) = 0;
};

struct IDebugSymbols3 : public IDebugSymbols2 {
    virtual HRESULT STDMETHODCALLTYPE GetNameByOffsetWide(ULONG64 offset, PWSTR nameBuffer, ULONG nameBufferSize,
                                                          PULONG nameSize, PULONG64 displacement) = 0;
    DV_ENGINE_SLOT(GetOffsetByNameWide);
    DV_ENGINE_SLOT(GetNearNameByOffsetWide);
    DV_ENGINE_SLOT(GetLineByOffsetWide);
    DV_ENGINE_SLOT(GetOffsetByLineWide);
    DV_ENGINE_SLOT(GetModuleByModuleNameWide);
    DV_ENGINE_SLOT(GetSymbolModuleWide);
    DV_ENGINE_SLOT(GetTypeNameWide);
    DV_ENGINE_SLOT(GetTypeIdWide);
    DV_ENGINE_SLOT(GetFieldOffsetWide);
    DV_ENGINE_SLOT(GetSymbolTypeIdWide);
    DV_ENGINE_SLOT(GetScopeSymbolGroup2);
    DV_ENGINE_SLOT(CreateSymbolGroup2);
    DV_ENGINE_SLOT(StartSymbolMatchWide);
    DV_ENGINE_SLOT(GetNextSymbolMatchWide);
    DV_ENGINE_SLOT(ReloadWide);
    DV_ENGINE_SLOT(GetSymbolPathWide);
    DV_ENGINE_SLOT(SetSymbolPathWide);
    DV_ENGINE_SLOT(AppendSymbolPathWide);
    DV_ENGINE_SLOT(GetImagePathWide);
    DV_ENGINE_SLOT(SetImagePathWide);
    DV_ENGINE_SLOT(AppendImagePathWide);
    DV_ENGINE_SLOT(GetSourcePathWide);
    DV_ENGINE_SLOT(GetSourcePathElementWide);
    DV_ENGINE_SLOT(SetSourcePathWide);
    DV_ENGINE_SLOT(AppendSourcePathWide);
    DV_ENGINE_SLOT(FindSourceFileWide);
    DV_ENGINE_SLOT(GetSourceFileLineOffsetsWide);
    // An item of the dump's copy of the module's version resource.
    virtual HRESULT STDMETHODCALLTYPE GetModuleVersionInformationWide(ULONG index, ULONG64 base, PCWSTR item,
                                                                      PVOID buffer, ULONG bufferSize,
                                                                      PULONG verInfoSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetModuleNameStringWide(ULONG which, ULONG index, ULONG64 base, PWSTR buffer,
                                                              ULONG bufferSize, PULONG nameSize) = 0;
};

struct IDebugAdvanced2 : public IDebugAdvanced {
    virtual HRESULT STDMETHODCALLTYPE Request(ULONG request, PVOID inBuffer, ULONG inBufferSize, PVOID outBuffer,
                                              ULONG outBufferSize, PULONG outSize) = 0;
};

struct IDebugSystemObjects4 : public IDebugSystemObjects3 {
    virtual HRESULT STDMETHODCALLTYPE GetCurrentProcessExecutableNameWide(PWSTR buffer, ULONG bufferSize,
                                                                          PULONG exeSize) = 0;
};

#undef DV_ENGINE_SLOT
