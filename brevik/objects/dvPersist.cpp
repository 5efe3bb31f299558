// Typed persistence: one value as an archive item or as a named value of a
// caller's settings object.
#include "dvPersist.h"
#include "dvCatch.h"
#include "dvItemProbe.h"
#include "dvMemoryArchive.h"
#include "dvSerializable.h"
#include "dvStreamImpl.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <string.h>
#include <wchar.h>

DV_SOURCE_UNIT("dvPersist");
// {b3a9af78-1478-42e4-b52f-fcb24bb7fdba}
DV_TRACE_UNIT(0xb3a9af78, 0x1478, 0x42e4, 0xb5, 0x2f, 0xfc, 0xb2, 0x4b, 0xb7, 0xfd, 0xba);

namespace dvLib {

namespace {
// Numbered in order from 1, so MsgStreamFailed is 17; an entry put in the middle renumbers those
// after it. The type matches the message parameter of Succeeded.
enum : USHORT {
    MsgNoStore = 1,
    MsgArchiveReadFailed,
    MsgArchiveWriteFailed,
    MsgSettingsReadFailed,
    MsgSettingsWriteFailed,
    MsgWrongWidth,
    MsgSizeQueryAnswered,
    MsgSizeTooLarge,
    MsgAllocateFailed,
    MsgNameNotConverted,
    MsgNotSerializable,
    MsgMeasureFailed,
    MsgObjectSaveFailed,
    MsgObjectLoadFailed,
    MsgNoPosition,
    MsgRewindFailed,
    MsgStreamFailed,
};

// The store an operation uses: the archive when there is one; else the
// settings object when everything the settings path needs is given.
enum Store { StoreNone, StoreArchive, StoreSettings };

// An archive wins even when a complete settings object is given too, and then neither name nor
// enable is looked at. Without an archive one missing part is enough for StoreNone: a valid
// settings object and name with enable 0 are refused and traced.
Store Choose(const wchar_t* name, ULONG_PTR enable, CArchive* archive, bool useSettings, ISettings* settings) {
    if (archive) return StoreArchive;
    if (useSettings && settings && name && enable) return StoreSettings;
    DV_TRACE_ERROR(MsgNoStore, name, (ULONG)useSettings, (const void*)settings, (ULONGLONG)enable);
    return StoreNone;
}

// Runs exactly one of the two callables, or neither for StoreNone, which gives false with the
// caller's variable untouched. The callables use archive or settings without a null check of their
// own; that holds because Choose names a store only after testing its pointer.
template <class OnArchive, class OnSettings>
bool Route(Store store, OnArchive onArchive, OnSettings onSettings) {
    switch (store) {
    case StoreArchive: return onArchive();
    case StoreSettings: return onSettings();
    default: return false;
    }
}

// The type of value picks the archive's Read overload. The name goes only into the trace: nothing
// here looks an archive item up by name, so items have to be read in the order they were written.
template <class T> bool ArchiveRead(CArchive* archive, T& value, const wchar_t* name) {
    if (archive->Read(value)) return true;
    DV_TRACE_ERROR(MsgArchiveReadFailed, name);
    return false;
}

template <class T> bool ArchiveWrite(CArchive* archive, const T& value, const wchar_t* name) {
    if (archive->Write(value)) return true;
    DV_TRACE_ERROR(MsgArchiveWriteFailed, name);
    return false;
}

// Any non-negative HRESULT counts as success, S_FALSE included. The failure is traced here with
// its code, so callers just return false.
bool Succeeded(HRESULT hr, USHORT message, const wchar_t* name) {
    if (hr >= 0) return true;
    DV_TRACE_ERROR(message, name, (ULONG)hr);
    return false;
}

// A DWORD value of the settings object; the variable gets the converted
// value only when it was read.
template <class T> bool ReadDword(ISettings* settings, const wchar_t* name, T& value) {
    DWORD stored = 0;
    if (!Succeeded(settings->ReadDWORD(name, &stored), MsgSettingsReadFailed, name)) return false;
    // Narrowing keeps the low bits: a stored 0x1FF read into a BYTE gives 0xFF, without an error.
    value = static_cast<T>(stored);
    return true;
}

bool WriteDword(ISettings* settings, const wchar_t* name, DWORD value) {
    return Succeeded(settings->WriteDWORD(name, value), MsgSettingsWriteFailed, name);
}

// A binary value of exactly the width of T: a shorter or longer one is
// refused, and the variable is left alone.
template <class T> bool ReadFixed(ISettings* settings, const wchar_t* name, T& value) {
    // The bytes go into a local buffer first, since the width is known to be right only after the
    // read.
    BYTE buffer[sizeof(T)] = {};
    DWORD count = sizeof(T);
    if (!Succeeded(settings->ReadBinary(name, buffer, &count), MsgSettingsReadFailed, name)) return false;
    // A successful read can still have the wrong width. For a GUID count goes in as 16 and must
    // come back as 16; a stored value of 8 bytes is refused here.
    if (count != sizeof(T)) {
        DV_TRACE_ERROR(MsgWrongWidth, name, (ULONG)count, (ULONG)sizeof(T));
        return false;
    }
    memcpy(&value, buffer, sizeof(T));
    return true;
}

template <class T> bool WriteFixed(ISettings* settings, const wchar_t* name, const T& value) {
    return Succeeded(settings->WriteBinary(name, &value, sizeof(T)), MsgSettingsWriteFailed, name);
}

// The size query of the read protocol: a null buffer must be answered with
// "more data" and the size needed, which is trusted only as far as one more
// unit can still be counted.
template <class Query> bool QuerySize(const wchar_t* name, Query query, DWORD* size) {
    DWORD count = 0;
    const HRESULT hr = query(nullptr, &count);
    // Plain success is refused as well: with a null buffer it says nothing about the size needed.
    if (hr != DV_E_SETTINGS_MOREDATA) {
        DV_TRACE_ERROR(MsgSizeQueryAnswered, name, (ULONG)hr);
        return false;
    }
    // ReadText asks for one unit more than the size. MAXDWORD + 1 would wrap to 0, so this one
    // value is turned away for all callers.
    if (count == MAXDWORD) {
        DV_TRACE_ERROR(MsgSizeTooLarge, name, (ULONG)count);
        return false;
    }
    *size = count;
    return true;
}

// A binary value of any size into block, which ends as exactly the value's
// bytes (empty for an empty value). On failure block may hold anything: the
// callers read into a block of their own.
bool ReadBlock(ISettings* settings, const wchar_t* name, CMemory& block) {
    // One callable serves both steps, the size query with a null buffer and the read itself, so
    // both surely ask for the same value.
    auto query = [&](void* buffer, DWORD* count) { return settings->ReadBinary(name, buffer, count); };
    DWORD size = 0;
    if (!QuerySize(name, query, &size)) return false;
    // An empty value is complete at this point: there is nothing to allocate and no second read.
    if (!size) {
        block.Free();
        return true;
    }
    if (!block.AllocateNew(size)) {
        DV_TRACE_ERROR(MsgAllocateFailed, name, (ULONG)size);
        return false;
    }
    // Carries the capacity in and the number of bytes read out; size keeps the measured figure for
    // the comparison below.
    DWORD count = size;
    if (!Succeeded(query(block.GetData(), &count), MsgSettingsReadFailed, name)) return false;
    // The value may have shrunk since it was measured.
    if (count < size) {
        // If 100 bytes were measured and 60 arrive, the block is cut to 60, so that its size is
        // the value's size and no unread tail is taken for data. A value that became empty frees
        // the block, as an empty measurement does.
        if (!count)
            block.Free();
        else if (!block.Reallocate(count))
            return false;
    }
    return true;
}

bool WriteBlock(ISettings* settings, const wchar_t* name, const void* data, ULONGLONG size) {
    // WriteBinary takes a DWORD. A size of 0x100000000 would be cut to 0 by the cast below and
    // store an empty value, so it is refused before the cast.
    if (size > MAXDWORD) {
        DV_TRACE_ERROR(MsgSizeTooLarge, name, size);
        return false;
    }
    return Succeeded(settings->WriteBinary(name, data, (DWORD)size), MsgSettingsWriteFailed, name);
}

// A string value through query (either width), into a local string that
// replaces value only when the second read succeeded. The text ends at the
// first terminator within what was read.
template <class Char, class Query>
bool ReadText(const wchar_t* name, Query query, CStringT<Char>& value) {
    DWORD size = 0;
    if (!QuerySize(name, query, &size)) return false;
    // The capacity below is an int of size + 1. The largest size let through, INT_MAX - 1, gives
    // exactly INT_MAX; one more would overflow.
    if (size >= (DWORD)INT_MAX) {
        DV_TRACE_ERROR(MsgSizeTooLarge, name, (ULONG)size);
        return false;
    }
    CStringT<Char> read;
    CExceptionInfo info;
    try {
        // The extra character leaves room for a terminator if the measured size didn't count one.
        // For "abc" measured as 4, the capacity is 5 and the length found below is 3.
        const int capacity = (int)size + 1;
        Char* buffer = read.GetBuffer(capacity);
        // Should the query succeed without writing anything, the scan below finds an empty text
        // instead of uninitialised characters.
        buffer[0] = 0;
        DWORD count = (DWORD)capacity;
        if (!Succeeded(query(buffer, &count), MsgSettingsReadFailed, name)) return false;
        // The scan is bounded by the capacity because the text may come back without a terminator;
        // the length is then handed over explicitly.
        int length = 0;
        while (length < capacity && buffer[length]) ++length;
        read.ReleaseBuffer(length);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return false;
    // The first and only change to value, made after every step that can fail.
    value = static_cast<CStringT<Char>&&>(read);
    return true;
}

// The VARIANT item of an archive into value, which is cleared and replaced
// only when the item was read whole.
bool ReadVariantItem(CArchive& archive, VARIANT& value, const wchar_t* name) {
    // Read into a variant of its own, so a failed read clears only what that read had built and
    // value keeps its content.
    VARIANT read;
    ::VariantInit(&read);
    if (!archive.Read(read)) {
        ::VariantClear(&read);
        DV_TRACE_ERROR(MsgArchiveReadFailed, name);
        return false;
    }
    ::VariantClear(&value);
    // A plain structure copy hands over whatever read owns, such as a BSTR. For that reason read
    // must not be cleared afterwards: both variants refer to the same data. The old content of
    // value has to be cleared before this line or it would leak.
    value = read;
    return true;
}

// The object's ISerializable; null (traced) when it has none.
bool GetSerializable(IBase* object, CObjectPtr<ISerializable>& serializable, const wchar_t* name) {
    if (DvSucceeded(serializable.QueryFrom(object, IID_ISerializable))) return true;
    DV_TRACE_ERROR(MsgNotSerializable, name, (const void*)object);
    return false;
}

bool Measure(ISerializable* serializable, const wchar_t* name, ULONGLONG* size) {
    if (!serializable->GetSize(size)) {
        DV_TRACE_ERROR(MsgMeasureFailed, name);
        return false;
    }
    // Both ways of saving an object pass its size on as a DWORD, so a larger object is refused
    // before anything is written.
    if (*size > MAXDWORD) {
        DV_TRACE_ERROR(MsgSizeTooLarge, name, *size);
        return false;
    }
    return true;
}

// After a failed object in an archive: back to the item's start, although
// the window had already moved the archive past it.
bool RewindObject(CArchive* archive, ULONGLONG start, const wchar_t* name) {
    // Returns false whether or not the move worked, so that a caller can return this result
    // directly as its own failure.
    if (!archive->SetPosition(start)) DV_TRACE_ERROR(MsgRewindFailed, name, start);
    return false;
}

bool WriteObjectItem(CArchive* archive, ISerializable* serializable, const wchar_t* name) {
    ULONGLONG size = 0, start = 0;
    // Measured before the archive is touched: the window needs its size up front, and an object
    // that can't be measured leaves no item behind.
    if (!Measure(serializable, name, &size)) return false;
    // The start has to be taken now, because opening the window already moves the archive past the
    // item.
    if (!archive->GetPosition(&start)) {
        DV_TRACE_ERROR(MsgNoPosition, name);
        return false;
    }
    IByteStream* opened = nullptr;
    if (!archive->WriteSubStream((DWORD)size, &opened)) {
        DV_TRACE_ERROR(MsgArchiveWriteFailed, name);
        return false;
    }
    CObjectPtr<IByteStream> window(opened);
    // The object writes into the window, not into the archive itself. If it fails, the archive
    // goes back to start, where the next item would be written.
    if (serializable->Save(window.Get())) return true;
    DV_TRACE_ERROR(MsgObjectSaveFailed, name);
    return RewindObject(archive, start, name);
}

// Mirrors WriteObjectItem: note the start, open a window on the item, let the object load from it.
// After a failed Load only the archive's position is put back; changes Load has already made to
// the object are not undone here.
bool ReadObjectItem(CArchive* archive, ISerializable* serializable, const wchar_t* name) {
    ULONGLONG start = 0;
    if (!archive->GetPosition(&start)) {
        DV_TRACE_ERROR(MsgNoPosition, name);
        return false;
    }
    IByteStream* opened = nullptr;
    if (!archive->ReadSubStream(&opened)) {
        DV_TRACE_ERROR(MsgArchiveReadFailed, name);
        return false;
    }
    CObjectPtr<IByteStream> window(opened);
    if (serializable->Load(window.Get())) return true;
    DV_TRACE_ERROR(MsgObjectLoadFailed, name);
    return RewindObject(archive, start, name);
}

bool WriteObjectValue(ISettings* settings, ISerializable* serializable, const wchar_t* name) {
    ULONGLONG size = 0;
    if (!Measure(serializable, name, &size)) return false;
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    // The stream gets its full measured size before the object saves into it, so a lack of memory
    // shows up before Save runs.
    if (!stream || !stream->SetSize(size)) {
        DV_TRACE_ERROR(MsgStreamFailed, name, size);
        return false;
    }
    if (!serializable->Save(stream.Get())) {
        DV_TRACE_ERROR(MsgObjectSaveFailed, name);
        return false;
    }
    // A reference into the stream's own memory, valid because stream lives until the function
    // returns. The settings object is first touched on the next line, so a failed Save leaves the
    // stored value as it was.
    const CMemory& bytes = stream->GetMemory();
    return WriteBlock(settings, name, bytes.GetData(), bytes.GetSize());
}

bool ReadObjectValue(ISettings* settings, ISerializable* serializable, const wchar_t* name) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    if (!stream) {
        DV_TRACE_ERROR(MsgStreamFailed, name, 0ULL);
        return false;
    }
    // The value is read straight into the stream's memory. The object is not asked to load until
    // the whole value is there, so a failed settings read leaves it unchanged.
    if (!ReadBlock(settings, name, stream->GetMemory())) return false;
    if (serializable->Load(stream.Get())) return true;
    DV_TRACE_ERROR(MsgObjectLoadFailed, name);
    return false;
}
} // namespace

// The parameters shared by the Read and Write members below. The macros and lambdas rely on these
// exact names, so renaming one here means changing each use.
#define DV_PERSIST_PARAMS \
    const wchar_t *name, ULONG_PTR enable, CArchive *archive, bool useSettings, ISettings *settings
// Works only inside a function declared with DV_PERSIST_PARAMS. Every expansion calls Choose,
// which traces when there is no store, so it should be expanded once per operation.
#define DV_PERSIST_STORE Choose(name, enable, archive, useSettings, settings)

// Values of up to 32 bits: DWORDs in the settings object. Signed values are
// sign-extended when written; reads keep the low bits of what is stored.
#define DV_PERSIST_DWORD(Type, ToDword)                                                                   \
    bool CPersist::Read(Type& value, DV_PERSIST_PARAMS) {                                                 \
        return Route(                                                                                     \
            DV_PERSIST_STORE, [&] { return ArchiveRead(archive, value, name); },                          \
            [&] { return ReadDword(settings, name, value); });                                            \
    }                                                                                                     \
    bool CPersist::Write(Type value, DV_PERSIST_PARAMS) {                                                 \
        return Route(                                                                                     \
            DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },                         \
            [&] { return WriteDword(settings, name, ToDword); });                                         \
    }

// Values of 8 or 16 bytes: binary values of exactly that width.
#define DV_PERSIST_FIXED(Type, WriteType)                                                                 \
    bool CPersist::Read(Type& value, DV_PERSIST_PARAMS) {                                                 \
        return Route(                                                                                     \
            DV_PERSIST_STORE, [&] { return ArchiveRead(archive, value, name); },                          \
            [&] { return ReadFixed(settings, name, value); });                                            \
    }                                                                                                     \
    bool CPersist::Write(WriteType value, DV_PERSIST_PARAMS) {                                            \
        return Route(                                                                                     \
            DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },                         \
            [&] { return WriteFixed(settings, name, value); });                                           \
    }

bool CPersist::Read(bool& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveRead(archive, value, name); },
        [&] {
            DWORD stored = 0;
            // Read as a full DWORD and then compared with 0, so a stored 256 counts as true. The
            // write below stores just 1 or 0.
            if (!ReadDword(settings, name, stored)) return false;
            value = stored != 0;
            return true;
        });
}
bool CPersist::Write(bool value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },
        [&] { return WriteDword(settings, name, value ? 1 : 0); });
}

// The cast through LONG extends the sign: a short of -2 is stored as 0xFFFFFFFE, and reading keeps
// the low 16 bits, 0xFFFE, which is -2 again. The unsigned types are extended with zeros, so a
// WORD of 0xFFFE is stored as 0x0000FFFE.
DV_PERSIST_DWORD(char, (DWORD)(LONG)value)
DV_PERSIST_DWORD(BYTE, (DWORD)value)
DV_PERSIST_DWORD(short, (DWORD)(LONG)value)
DV_PERSIST_DWORD(WORD, (DWORD)value)
DV_PERSIST_DWORD(long, (DWORD)value)
DV_PERSIST_DWORD(DWORD, value)
DV_PERSIST_FIXED(LONGLONG, LONGLONG)
DV_PERSIST_FIXED(ULONGLONG, ULONGLONG)
DV_PERSIST_FIXED(double, double)
DV_PERSIST_FIXED(GUID, const GUID&)
DV_PERSIST_FIXED(SYSTEMTIME, const SYSTEMTIME&)

// A blob of the same size as the caller's own block is read straight into
// it once the whole item is known to be there; any other is read aside and
// handed over whole. Either way a bad item leaves the caller's bytes as they
// were.
bool CPersist::Read(CMemory& value, DV_PERSIST_PARAMS) {
    // Stays empty when the value is read in place; inPlace tells the code after Route which of the
    // two ways was taken.
    CMemory read;
    bool inPlace = false;
    const bool done = Route(
        DV_PERSIST_STORE,
        [&] {
            DWORD length = 0;
            // Reading in place needs a block in ModeNew and an item of exactly its size. The probe
            // puts the archive back to the item's start, so when a condition fails ArchiveRead
            // still finds the whole item ahead. The MAXDWORD test comes first because item lengths
            // are DWORDs.
            if (value.GetMode() == CMemory::ModeNew && value.GetSize() <= MAXDWORD &&
                NextItemIsWhole(*archive, CArchive::TagBlob, &length) && length == value.GetSize()) {
                DWORD stored = 0;
                inPlace = archive->Read(value.GetData(), length, &stored);
                if (inPlace) return true;
                DV_TRACE_ERROR(MsgArchiveReadFailed, name);
                // There is no second attempt by way of read, since the archive may already have
                // moved within the item.
                return false;
            }
            return ArchiveRead(archive, read, name);
        },
        [&] { return ReadBlock(settings, name, read); });
    if (!done) return false;
    if (inPlace) return true;
    // Reached only after a complete read aside. An empty result frees the caller's block instead
    // of handing over an empty one.
    if (read.GetSize())
        value.Take(read);
    else
        value.Free();
    return true;
}
bool CPersist::Write(const CMemory& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },
        [&] { return WriteBlock(settings, name, value.GetData(), value.GetSize()); });
}

bool CPersist::Read(VARIANT& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ReadVariantItem(*archive, value, name); },
        [&] {
            // In the settings object a VARIANT is a binary value holding one archive item. The
            // bytes are loaded into a memory archive, and the same function that serves a real
            // archive takes the item apart; if the block can't be read, it isn't called.
            CMemoryArchive item(CArchive::ModeLoad);
            return ReadBlock(settings, name, item.GetMemory()) && ReadVariantItem(item, value, name);
        });
}
bool CPersist::Write(const VARIANT& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },
        [&] {
            // The item is built completely in memory first, so a variant the archive can't write
            // leaves the stored value alone. The length stored is the archive's byte count, not
            // the size of its block.
            CMemoryArchive item(CArchive::ModeStore);
            if (!ArchiveWrite(&item, value, name)) return false;
            return WriteBlock(settings, name, item.GetMemory().GetData(), item.GetByteCount());
        });
}

bool CPersist::Write(const CStringA& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },
        [&] {
            CStringA ansiName;
            // The narrow-string calls of the settings object take a narrow name too. If the name
            // can't be converted nothing is written; the traces keep using the wide name.
            if (!ConvertString(name, ansiName)) {
                DV_TRACE_ERROR(MsgNameNotConverted, name);
                return false;
            }
            return Succeeded(settings->WriteStringA(ansiName, value), MsgSettingsWriteFailed, name);
        });
}
bool CPersist::Write(const CStringW& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveWrite(archive, value, name); },
        [&] { return Succeeded(settings->WriteString(name, value), MsgSettingsWriteFailed, name); });
}

bool CPersist::Read(IBase* object, DV_PERSIST_PARAMS) {
    // Chosen once and ahead of the interface query: without a store the object isn't asked for
    // anything, and Route gets the stored result instead of a second call of Choose.
    const Store store = DV_PERSIST_STORE;
    CObjectPtr<ISerializable> serializable;
    if (store == StoreNone || !GetSerializable(object, serializable, name)) return false;
    return Route(
        store, [&] { return ReadObjectItem(archive, serializable.Get(), name); },
        [&] { return ReadObjectValue(settings, serializable.Get(), name); });
}
bool CPersist::Write(IBase* object, DV_PERSIST_PARAMS) {
    const Store store = DV_PERSIST_STORE;
    CObjectPtr<ISerializable> serializable;
    // Both refusals come before the archive or the settings object is touched. The smart pointer
    // holds the interface until the chosen save has returned.
    if (store == StoreNone || !GetSerializable(object, serializable, name)) return false;
    return Route(
        store, [&] { return WriteObjectItem(archive, serializable.Get(), name); },
        [&] { return WriteObjectValue(settings, serializable.Get(), name); });
}

bool CPersist::Read(CStringA& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveRead(archive, value, name); },
        [&] {
            CStringA ansiName;
            if (!ConvertString(name, ansiName)) {
                DV_TRACE_ERROR(MsgNameNotConverted, name);
                return false;
            }
            // Captures ansiName by reference, which is fine because ReadText makes both of its
            // calls before this lambda returns.
            auto query = [&](char* buffer, DWORD* count) { return settings->ReadStringA(ansiName, buffer, count); };
            return ReadText<char>(name, query, value);
        });
}
bool CPersist::Read(CStringW& value, DV_PERSIST_PARAMS) {
    return Route(
        DV_PERSIST_STORE, [&] { return ArchiveRead(archive, value, name); },
        [&] {
            // Gives ReadString the shape ReadText expects. Only this settings path goes through a
            // temporary string here; the archive path passes value directly to the archive's Read.
            auto query = [&](wchar_t* buffer, DWORD* count) { return settings->ReadString(name, buffer, count); };
            return ReadText<wchar_t>(name, query, value);
        });
}

} // namespace dvLib
