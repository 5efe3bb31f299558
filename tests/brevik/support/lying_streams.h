// Test support: host streams over a byte string whose size report can lie
// (too large, unknown, zero, or a size at which position arithmetic wraps),
// as a COM IStream and as the object layer's IByteStream. Reads deliver only
// the bytes there are.
#pragma once
#include <objidl.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "dvByteStream.h"

namespace testing_support {

enum class SizeReport { Honest, Over, Unknown, Zero, Wrapping };

inline const char* SizeReportName(SizeReport report) {
    switch (report) {
    case SizeReport::Honest: return "honest";
    case SizeReport::Over: return "128 TiB";
    case SizeReport::Unknown: return "unknown";
    case SizeReport::Zero: return "zero";
    default: return "wrapping";
    }
}

// The size a lying stream reports, or false when it cannot tell.
inline bool ReportedSize(SizeReport report, ULONGLONG real, ULONGLONG* size) {
    switch (report) {
    case SizeReport::Honest: *size = real; return true;
    case SizeReport::Over: *size = 128ULL << 40; return true;
    case SizeReport::Unknown: return false;
    case SizeReport::Zero: *size = 0; return true;
    default: *size = ~0ULL - 2; return true;
    }
}

// An IStream over a byte vector, whose bytes can be cut from under an
// archive; it reports short transfers and its size honestly.
class VectorStream : public IStream {
public:
    std::vector<BYTE> bytes;
    ULONGLONG position = 0;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        *out = iid == IID_IUnknown || iid == IID_IStream || iid == IID_ISequentialStream ? this : nullptr;
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP Read(void* data, ULONG count, ULONG* done) override {
        const ULONG n = position >= bytes.size() ? 0 : (ULONG)std::min<ULONGLONG>(count, bytes.size() - position);
        if (n) memcpy(data, bytes.data() + position, n);
        position += n;
        if (done) *done = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Write(const void* data, ULONG count, ULONG* done) override {
        if (bytes.size() < position + count) bytes.resize((size_t)(position + count));
        memcpy(bytes.data() + position, data, count);
        position += count;
        if (done) *done = count;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
        const ULONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? position : bytes.size();
        position = base + move.QuadPart;
        if (at) at->QuadPart = position;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
        bytes.resize((size_t)size.QuadPart);
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        ZeroMemory(stat, sizeof *stat);
        stat->cbSize.QuadPart = bytes.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
    ULONG References() const { return m_refs; }

private:
    ULONG m_refs = 1;
};

// The same stream, whose size report lies as told.
class LyingStream : public VectorStream {
public:
    LyingStream(const std::string& content, SizeReport report) : m_report(report) {
        bytes.assign(content.begin(), content.end());
    }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        ZeroMemory(stat, sizeof *stat);
        ULONGLONG size;
        if (!ReportedSize(m_report, bytes.size(), &size)) return E_NOTIMPL;
        stat->cbSize.QuadPart = size;
        return S_OK;
    }

private:
    SizeReport m_report;
};

// The same stream, which also delivers fewer bytes than asked (between 1
// and 997 a call, S_OK) before its end, as a pipe or a socket does.
class ShortReadStream : public LyingStream {
public:
    ShortReadStream(const std::string& content, SizeReport report) : LyingStream(content, report) {}
    STDMETHODIMP Read(void* data, ULONG count, ULONG* done) override {
        m_turn = m_turn * 31 % 997 + 1;
        ULONG got = 0;
        const HRESULT hr = VectorStream::Read(data, std::min<ULONG>(count, m_turn), &got);
        if (done) *done = got;
        return got == count ? S_OK : got ? S_OK : hr;
    }

private:
    ULONG m_turn = 1;
};

class LyingByteStream : public dvLib::IByteStream {
public:
    LyingByteStream(const std::string& content, SizeReport report) : bytes(content), m_report(report) {}
    std::string bytes;
    ULONGLONG position = 0;

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        *out = iid == dvLib::IID_IBase || iid == dvLib::IID_IByteStream ? this : nullptr;
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    LONGLONG AddRef() override { return ++m_refs; }
    LONGLONG Release() override { return --m_refs; }
    bool GetSize(ULONGLONG* size) override { return ReportedSize(m_report, bytes.size(), size); }
    bool SetSize(ULONGLONG) override { return false; }
    bool GetPosition(ULONGLONG* at) override {
        *at = position;
        return true;
    }
    // Anywhere, as a stream that cannot check does.
    bool SetPosition(ULONGLONG at) override {
        position = at;
        return true;
    }
    bool Write(const void*, ULONGLONG) override { return false; }
    bool Read(void* data, ULONGLONG length) override {
        if (position > bytes.size() || bytes.size() - position < length) return false;
        memcpy(data, bytes.data() + position, (size_t)length);
        position += length;
        return true;
    }

private:
    SizeReport m_report;
    LONGLONG m_refs = 1;
};

} // namespace testing_support
