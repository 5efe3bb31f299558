// The error instance's implementation side (internal): the numbered
// properties every producer and reader of an error instance shares, and the
// helpers through which the analyzers and the report write text and time
// values into an instance's property collection.
#pragma once
#include "dvBase.h"
#include "dvKeyValueCollection.h"

namespace dvLib {

// The keys of an error instance's property collection. Text values are
// IString objects; the two time kinds are SYSTEMTIME in UTC.
enum EErrorProperty : DWORD {
    ErrorPropFailureClass = 0,       // DWORD: 0 logical, 1 or 2 read from a dump
    ErrorPropTime = 1,               // SYSTEMTIME
    ErrorPropInstanceId = 2,         // GUID, names the instance file
    ErrorPropBucketId = 3,           // DWORD
    ErrorPropProductName = 4,        // text
    ErrorPropProductVersion = 5,     // text
    ErrorPropProcessId = 6,          // DWORD
    ErrorPropThreadId = 7,           // DWORD
    ErrorPropImageName = 8,          // text
    ErrorPropImageVersion = 9,       // text
    ErrorPropImageTime = 10,         // SYSTEMTIME
    ErrorPropModuleName = 11,        // text
    ErrorPropModuleVersion = 12,     // text
    ErrorPropModuleTime = 13,        // SYSTEMTIME
    ErrorPropModuleOffset = 14,      // ULONGLONG
    ErrorPropStackSignature = 15,    // DWORD
    ErrorPropDescription = 16,       // text
    ErrorPropValue1 = 17,            // DWORD
    ErrorPropValue2 = 18,            // DWORD
    ErrorPropValue3 = 19,            // DWORD
    ErrorPropFailureCode = 20,       // DWORD
    ErrorPropMakerModuleName = 21,   // text
    ErrorPropMakerModuleVersion = 22, // text
    ErrorPropMakerModuleTime = 23,   // SYSTEMTIME
    ErrorPropMakerModuleOffset = 24, // ULONGLONG
    ErrorPropMakerProcess = 25,      // bool
    ErrorPropImagePath = 26,         // text
    ErrorPropModulePath = 27,        // text
    ErrorPropMakerModulePath = 28,   // text
    ErrorPropModuleDebugId = 29,     // GUID
    ErrorPropMakerModuleDebugId = 30, // GUID
    ErrorPropSamplingDivisor = 31,   // DWORD
    ErrorPropCallerText = 32,        // text
    ErrorPropSessionId = 33,         // DWORD
};

// A module's link time stamp (signed seconds since 1970-01-01) as a UTC
// SYSTEMTIME; a conversion the system refuses gives its error as a result.
HRESULT UnixTimeToSystemTime(LONG seconds, SYSTEMTIME* time);

class CErrorInstanceImpl {
public:
    // Stores a copy of the text as a new IString under the key. Null text
    // (or collection) 0x80070057 with nothing stored; no string object
    // 0x8007000E; a refused set 0x8000FFFF.
    static HRESULT SetStringProperty(IKeyValueCollection* properties, DWORD key, const wchar_t* text);
};

} // namespace dvLib
