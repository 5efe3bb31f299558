// A path cut once into its parts (drive, directory, names, extension, the
// special prefix and the UNC server and share), with the 8.3 short and the
// long form of an existing file computed on first request; and the Windows,
// system, current, module and executable folders.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CSplitPath {
public:
    CSplitPath();
    virtual ~CSplitPath();

    // Null or empty: the process executable's full file name.
    BOOL Split(const wchar_t* path);
    // The full file name of the module (null: the process executable).
    BOOL SplitModule(HMODULE module);

    // Never null: an empty part is an empty text.
    const wchar_t* GetPath() const;
    const wchar_t* GetDrive() const;
    const wchar_t* GetDirectory() const;
    const wchar_t* GetFolder() const;
    const wchar_t* GetBaseName() const;
    const wchar_t* GetExtension() const;
    const wchar_t* GetFileName() const;
    const wchar_t* GetPrefix() const;
    const wchar_t* GetUNCRoot() const;
    const wchar_t* GetServer() const;
    const wchar_t* GetShare() const;

    // Ask the file system on first use; empty while the file does not exist.
    const wchar_t* GetLongPath();
    const wchar_t* GetLongDirectory();
    const wchar_t* GetLongFolder();
    const wchar_t* GetLongBaseName();
    const wchar_t* GetLongExtension();
    const wchar_t* GetLongFileName();
    const wchar_t* GetShortPath();
    const wchar_t* GetShortDirectory();
    const wchar_t* GetShortFolder();
    const wchar_t* GetShortBaseName();
    const wchar_t* GetShortExtension();
    const wchar_t* GetShortFileName();

    // The system's folders, without a trailing separator (except a root).
    // They fail when the folder does not fit MAX_PATH.
    static BOOL GetWindowsDirectory(CStringW& folder);
    static BOOL GetSystemDirectory(CStringW& folder);
    static BOOL GetCurrentDirectory(CStringW& folder);
    // Drive and directory of the module's file, ending in a backslash.
    static BOOL GetModuleDirectory(HMODULE module, CStringW& folder);
    static BOOL GetExeDirectory(CStringW& folder);

    DV_DECLARE_ALLOCATORS();

private:
    CSplitPath(const CSplitPath&) = delete;
    CSplitPath& operator=(const CSplitPath&) = delete;

    void EmptyParts();
    BOOL SplitUNC(int start, BOOL& done);
    BOOL ComputeLongParts();
    BOOL ComputeShortParts();
    BOOL ComputeForm(BOOL shortForm);

    CStringW m_strPath;
    CStringW m_strDrive;
    CStringW m_strDirectory;
    CStringW m_strFolder;
    CStringW m_strBaseName;
    CStringW m_strExtension;
    CStringW m_strFileName;
    CStringW m_strLongPath;
    CStringW m_strLongDirectory;
    CStringW m_strLongFolder;
    CStringW m_strLongBaseName;
    CStringW m_strLongExtension;
    CStringW m_strLongFileName;
    CStringW m_strShortPath;
    CStringW m_strShortDirectory;
    CStringW m_strShortFolder;
    CStringW m_strShortBaseName;
    CStringW m_strShortExtension;
    CStringW m_strShortFileName;
    CStringW m_strPrefix;
    CStringW m_strUNCRoot;
    CStringW m_strServer;
    CStringW m_strShare;
};

} // namespace dvLib
