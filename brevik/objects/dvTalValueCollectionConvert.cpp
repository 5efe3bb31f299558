// Text and blobs between any value collection and ATL strings or CMemory
// buffers, through the collection's interface alone.
#include "dvValueCollection.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvTalValueCollectionConvert");
// {a6fbf0b9-995c-47e7-add2-fc55adb641f2}
DV_TRACE_UNIT(0xa6fbf0b9, 0x995c, 0x47e7, 0xad, 0xd2, 0xfc, 0x55, 0xad, 0xb6, 0x41, 0xf2);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullCollection = 1,
    MsgAllocateFailed,
};

bool ReadText(IValueCollection* collection, ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* needed) {
    return collection->GetStringA(key, buffer, capacity, needed);
}
bool ReadText(IValueCollection* collection, ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* needed) {
    return collection->GetStringW(key, buffer, capacity, needed);
}

// The text into a buffer of text of bytes bytes; the string's length is
// then the text's in the buffer. *needed: the bytes the getter asked for.
template <typename T>
bool ReadInto(IValueCollection* collection, ULONGLONG key, CStringT<T>& text, ULONGLONG bytes, ULONGLONG* needed) {
    const ULONGLONG characters = bytes / sizeof(T);
    if (characters > (ULONGLONG)INT_MAX) AtlThrow(E_INVALIDARG);
    T* buffer = text.GetBuffer((int)characters);
    const bool read = ReadText(collection, key, buffer, characters * sizeof(T), needed);
    text.ReleaseBuffer();
    return read;
}

template <typename T> bool GetText(IValueCollection* collection, ULONGLONG key, CStringT<T>& text, int line) {
    if (!collection) {
        DV_TRACE_ERROR(MsgNullCollection);
        return false;
    }
    bool read = false;
    CExceptionInfo info;
    try {
        // Stored text of the other width has as many characters as this
        // width needs, terminator included.
        ULONGLONG bytes = collection->GetValueSize(key);
        const EValueType other = sizeof(T) == 1 ? eValueStringW : eValueStringA;
        if (collection->GetType(key) == other) bytes = sizeof(T) == 1 ? bytes / 2 : bytes * 2;
        ULONGLONG needed = 0;
        read = ReadInto(collection, key, text, bytes, &needed);
        // Under a double-byte code page the ANSI form of wide text can take
        // more bytes than it has characters: once more with what the getter
        // said it needs.
        if (!read && needed > bytes) read = ReadInto(collection, key, text, needed, &needed);
    }
    DV_CATCH_ALLOC_ATL_AT(info, line)
    return read && !info.HasException();
}

} // namespace

bool GetValueMemory(IValueCollection* collection, ULONGLONG key, CMemory& memory) {
    if (!collection) {
        DV_TRACE_ERROR(MsgNullCollection);
        return false;
    }
    const ULONGLONG size = collection->GetValueSize(key);
    if (!memory.AllocateNew(size)) {
        DV_TRACE_ERROR(MsgAllocateFailed, size);
        return false;
    }
    return collection->GetBinary(key, memory.GetData(), size);
}

bool SetValueMemory(IValueCollection* collection, ULONGLONG key, const CMemory& memory) {
    if (!collection) {
        DV_TRACE_ERROR(MsgNullCollection);
        return false;
    }
    return collection->SetBinary(key, memory.GetData(), memory.GetSize());
}

bool SetValueString(IValueCollection* collection, ULONGLONG key, const CStringA& text) {
    if (!collection) {
        DV_TRACE_ERROR(MsgNullCollection);
        return false;
    }
    return collection->SetStringA(key, text.GetString());
}

bool SetValueString(IValueCollection* collection, ULONGLONG key, const CStringW& text) {
    if (!collection) {
        DV_TRACE_ERROR(MsgNullCollection);
        return false;
    }
    return collection->SetStringW(key, text.GetString());
}

bool GetValueString(IValueCollection* collection, ULONGLONG key, CStringA& text) {
    return GetText(collection, key, text, 64);
}

bool GetValueString(IValueCollection* collection, ULONGLONG key, CStringW& text) {
    return GetText(collection, key, text, 116);
}

} // namespace dvLib
