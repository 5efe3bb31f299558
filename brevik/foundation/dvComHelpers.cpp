/*
 * Ties COM apartment setup and the process-wide interface table to the lifetime of C++ objects.
 * CCoInitialize enters an apartment and remembers the mode and thread, which its destructor uses
 * to decide whether to leave it. CGlobalInterfaceTable holds one reference to the standard table;
 * Create must succeed before a cookie can be revoked. Failures are traced and returned as
 * HRESULTs, except that the converting constructor throws.
 */
#include "dvComHelpers.h"
#include "dvTraceProvider.h"
#include <comdef.h>

// {50bda4b8-70d7-469e-9346-777dbcefb0b5}
DV_TRACE_UNIT(0x50bda4b8, 0x70d7, 0x469e, 0x93, 0x46, 0x77, 0x7d, 0xbc, 0xef, 0xb0, 0xb5);

namespace dvLib {

namespace {
// Values follow position, from 1 up to 8 for MsgRevokeFailed, so inserting an entry renumbers
// those after it.
enum : USHORT {
    MsgInitializing = 1,
    MsgUnknownMode,
    MsgInitializeFailed,
    MsgConstructFailed,
    MsgForeignThread,
    MsgTableCreateFailed,
    MsgNoTable,
    MsgRevokeFailed,
};

// {00000323-0000-0000-C000-000000000046}
const CLSID kStdGlobalInterfaceTable = {0x00000323, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000146-0000-0000-C000-000000000046}
const IID kIGlobalInterfaceTable = {0x00000146, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
} // namespace

CCoInitializeDefault::CCoInitializeDefault() : m_nDefaultMode(CCoInitialize::ModeMultiThreaded) {}
CCoInitializeDefault::~CCoInitializeDefault() {}
LONG CCoInitializeDefault::GetDefaultMode() const { return m_nDefaultMode; }
DV_IMPLEMENT_ALLOCATORS(CCoInitializeDefault)

CCoInitialize::CCoInitialize() : m_nThreadId(0), m_nMode(ModeNone) {}

DV_IMPLEMENT_ALLOCATORS(CCoInitialize)

HRESULT CCoInitialize::InitializeApartment(LONG mode) {
    if (mode == ModeDefault) {
        CCoInitializeDefault defaults;
        mode = defaults.GetDefaultMode();
    }
    switch (mode) {
    case ModeMultiThreaded:
        DV_TRACE_INFO(MsgInitializing, "COINIT_MULTITHREADED");
        return ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    case ModeApartmentThreaded:
        DV_TRACE_INFO(MsgInitializing, "COINIT_APARTMENTTHREADED");
        return ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    case ModeNone:
        return S_OK;
    default:
        DV_TRACE_ERROR(MsgUnknownMode, mode);
        return E_FAIL;
    }
}

void CCoInitialize::UninitializeApartment() { ::CoUninitialize(); }

HRESULT CCoInitialize::Initialize(LONG mode) {
    HRESULT hr = InitializeApartment(mode);
    // S_FALSE, meaning COM was already initialized on this thread, passes as success and also
    // needs its own CoUninitialize.
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgInitializeFailed, mode, hr);
        return hr;
    }
    // Keeps the mode as requested: ModeDefault is stored unresolved, which still differs from
    // ModeNone and so still triggers the uninitialize.
    m_nMode = mode;
    m_nThreadId = ::GetCurrentThreadId();
    return hr;
}

void CCoInitialize::Uninitialize() {
    if (m_nMode == ModeNone) return;
    // CoUninitialize acts on the calling thread, so a call from another thread would unbalance
    // that thread's count. The mode stays set, and the owning thread can still uninitialize later.
    if (m_nThreadId != ::GetCurrentThreadId()) {
        DV_TRACE_ERROR(MsgForeignThread, m_nThreadId);
        return;
    }
    UninitializeApartment();
    // Makes a second call, such as the destructor's after an explicit one, do nothing.
    m_nMode = ModeNone;
}

CCoInitialize::CCoInitialize(LONG mode) : m_nThreadId(0), m_nMode(mode) {
    HRESULT hr = Initialize(mode);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgConstructFailed, hr);
        // Throws _com_error; the destructor does not run for a half-built object, so nothing is
        // uninitialized.
        _com_issue_error(hr);
    }
}

CCoInitialize::~CCoInitialize() { Uninitialize(); }

CGlobalInterfaceTable::CGlobalInterfaceTable() : m_pTable(nullptr) {}

DV_IMPLEMENT_ALLOCATORS(CGlobalInterfaceTable)

void CGlobalInterfaceTable::Release() {
    if (m_pTable) m_pTable->Release();
    m_pTable = nullptr;
}

HRESULT CGlobalInterfaceTable::RevokeInterfaceFromGlobal(DWORD cookie) {
    if (!m_pTable) {
        DV_TRACE_ERROR(MsgNoTable, cookie);
        return E_FAIL;
    }
    HRESULT hr = m_pTable->RevokeInterfaceFromGlobal(cookie);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgRevokeFailed, cookie, hr);
    return hr;
}

CGlobalInterfaceTable::~CGlobalInterfaceTable() { Release(); }

HRESULT CGlobalInterfaceTable::Create() {
    // Drops the old reference before the pointer is overwritten; if creation then fails, the
    // object holds no table.
    Release();
    HRESULT hr = ::CoCreateInstance(kStdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, kIGlobalInterfaceTable,
                                    reinterpret_cast<void**>(&m_pTable));
    if (FAILED(hr)) {
        m_pTable = nullptr;
        DV_TRACE_ERROR(MsgTableCreateFailed, hr);
    }
    return hr;
}

} // namespace dvLib
