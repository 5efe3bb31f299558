// Typed persistence: one typed value read from or written to either an
// archive, as one item, or a caller's settings object, as a named value, so
// that one routine can write either store.
//
// Every operation takes the same six parameters:
//   value    the variable to read into, or the value to write;
//   name     the value's name in the settings object (the archive ignores it);
//   enable   must be non-zero for the settings path; nothing else reads it;
//   archive  when not null, the only store used;
//   useSettings, settings
//            with no archive, the settings path is taken when useSettings is
//            true and settings, name and enable are all given.
// Otherwise the operation fails without touching the value. Every failure is
// traced and answers false; nothing throws.
//
// In the settings object: values of 8 to 32 bits and bool are DWORDs (signed
// ones sign-extended; reads take the low bits); 64-bit values, double and
// the two 16-byte kinds are binary values of exactly their width; a CMemory
// is a binary value of its bytes; a VARIANT a binary value holding its whole
// archive item; text a string value (ANSI text under the ANSI name); an
// object a binary value holding its own Save.
//
// A failed read leaves the variable as it was. An object (an IBase that
// answers ISerializable) is read into the existing object, never made anew;
// reading or writing one clears its dirty flag, as its stream-level Load and
// Save do. In an archive an object is one blob item whose bytes are its own
// Save; a failed object read or write leaves the archive at the item's start.
#pragma once
#include "dvArchive.h"
#include "dvSettingsModule.h"
#include <type_traits>

namespace dvLib {

class CPersist {
public:
    static bool Read(bool& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(bool value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(char& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(char value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(BYTE& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(BYTE value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(short& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(short value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(WORD& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(WORD value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(long& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(long value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(DWORD& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(DWORD value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(LONGLONG& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(LONGLONG value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(ULONGLONG& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(ULONGLONG value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(double& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(double value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                      ISettings* settings = nullptr);
    static bool Read(GUID& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings = false,
                     ISettings* settings = nullptr);
    static bool Write(const GUID& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(SYSTEMTIME& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(const SYSTEMTIME& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    // An empty value reads as an empty CMemory. A blob as large as the
    // operator-new block the CMemory holds is read into that block once the
    // whole item is known to be in the archive; any other into a new block.
    static bool Read(CMemory& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(const CMemory& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    // The VARIANT read replaces value (cleared first) only when the item was
    // read whole.
    static bool Read(VARIANT& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(const VARIANT& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(const CStringA& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(const CStringW& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(IBase* object, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Write(IBase* object, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                      bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(CStringA& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);
    static bool Read(CStringW& value, const wchar_t* name, ULONG_PTR enable, CArchive* archive,
                     bool useSettings = false, ISettings* settings = nullptr);

    // Any other pointer would be taken for a bool: plain text (write a
    // CStringA or CStringW instead) or an object class with several IBase
    // bases (pass one of its interfaces).
    template <class T, typename = typename std::enable_if<!std::is_convertible<T*, IBase*>::value>::type>
    static bool Write(T*, const wchar_t*, ULONG_PTR, CArchive*, bool = false, ISettings* = nullptr) = delete;

private:
    CPersist() = delete;
};

} // namespace dvLib
