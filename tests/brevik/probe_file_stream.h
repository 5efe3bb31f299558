// Probe support: the file stream that a probe writing saved values leaves
// for a reader of its own, named by the probe's one argument.
#pragma once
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

} // namespace testing_support
