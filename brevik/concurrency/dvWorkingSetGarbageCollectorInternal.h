// The working-set collector's settings: short-lived objects built on the
// stack for each use, each one registry value with its default. Read with
// Load from an open key, or set back to the default with Reset.
#pragma once
#include "dvRegistry.h"
#include "dvWorkingSetGarbageCollector.h"

namespace dvLib {

// A value scaled from its registry unit (wrapping modulo 2^32, as the
// product of two DWORDs does) and clamped to a range. The default is already
// in the scaled unit.
class CRangedDwordSetting {
public:
    CRangedDwordSetting(const wchar_t* name, DWORD defaultValue, DWORD scale, DWORD minimum, DWORD maximum);

    // A missing or mistyped value gives the default, unscaled. Always TRUE.
    virtual BOOL Load(CRegistry& key);
    virtual DWORD Get();
    virtual void Set(DWORD value);
    virtual void Reset();

private:
    const wchar_t* m_pszName;
    DWORD m_dwValue;
    DWORD m_dwScale;
    DWORD m_dwMinimum;
    DWORD m_dwDefault;
    DWORD m_dwMaximum;
};

// A value taken as it is stored.
class CDwordSetting {
public:
    CDwordSetting(const wchar_t* name, DWORD defaultValue);

    virtual BOOL Load(CRegistry& key);
    virtual DWORD Get();
    virtual void Set(DWORD value);
    virtual void Reset();

private:
    const wchar_t* m_pszName;
    DWORD m_dwValue;
    DWORD m_dwDefault;
};

} // namespace dvLib
