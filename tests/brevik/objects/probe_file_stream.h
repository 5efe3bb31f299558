// Probe support for probes that leave saved values for a reader of their
// own: the file named by the probe's one argument, and counted saves.
#pragma once
#include "dvSerializable.h"
#include "dvStreamImpl.h"

namespace testing_support {

// A file stream over a new (or emptied) file named by argv[1], with one
// reference; null when the command line names none or it cannot be made.
inline dvLib::CFileStreamImpl* CreateArgumentFile(int argc, char** argv) {
    wchar_t path[MAX_PATH];
    if (argc != 2 || !MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH)) return nullptr;
    dvLib::CFileStreamImpl* stream = dvLib::CFileStreamImpl::Create();
    if (stream && !stream->GetFile().Open(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

// Saves an object after its measured size as a 32-bit count, so that a
// reader can check the measure against what the save wrote.
inline bool SaveCounted(dvLib::IBase* object, dvLib::IByteStream* stream) {
    dvLib::CObjectPtr<dvLib::ISerializable> serializable;
    serializable.QueryFrom(object, dvLib::IID_ISerializable);
    ULONGLONG size = 0;
    if (!serializable || !serializable->GetSize(&size) || size > 0xFFFFFFFF) return false;
    const DWORD count = (DWORD)size;
    return stream->Write(&count, sizeof count) && serializable->Save(stream);
}

} // namespace testing_support
