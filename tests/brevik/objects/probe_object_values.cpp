// Collections holding objects, saved by one process and loaded back by
// another that has never used the library's class factory before:
//   save FILE       saves, each behind its byte count (a little-endian
//                   DWORD), a list of [string object "x" (ANSI), memory
//                   object 00 FF 7F, dictionary {0: "name", 1: "w\u00e9\u20ac"}
//                   of wide string objects], then a dictionary of keys 0 to
//                   33 of the kinds an error report holds
//   load FILE DIR   loads both back from FILE and checks them, then loads
//                   the streams that check_object_values.py wrote into DIR
// Prints what it found; exits 0 only when everything was as expected.
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "diagnostics_dictionary.h"
#include "probe_file_stream.h"
#include <stdio.h>
#include <string.h>
#include <string>

using namespace dvLib;

namespace {

// Shared by Save and CheckSaved, so what was written and what is expected back can't drift apart.
// It mixes an ASCII letter with two characters outside ASCII.
const wchar_t kWide[] = L"w\u00e9\u20ac";

using testing_support::SaveCounted;

// Returns 0 once both collections are written and the file is closed, otherwise a number from 3 to
// 9 that tells which step failed; 2 is left to main for a wrong command line. The order of the two
// SaveCounted calls is the file's layout, which CheckSaved walks in the same order.
int Save(const char* path) {
    // CreateArgumentFile wants a command line of two entries and reads just the second, so the
    // program's name may be null here.
    char* argv[] = {nullptr, const_cast<char*>(path)};
    CObjectPtr<CFileStreamImpl> stream(testing_support::CreateArgumentFile(2, argv));
    if (!stream) return 3;
    CObjectPtr<CIndexValueCollectionImpl> list(CIndexValueCollectionImpl::Create());
    CObjectPtr<CKeyValueCollectionImpl> pair(CKeyValueCollectionImpl::Create()), diagnostics(CKeyValueCollectionImpl::Create());
    CObjectPtr<CStringImpl> text(CStringImpl::Create("x")), name(CStringImpl::CreateW(L"name")),
        wide(CStringImpl::CreateW(kWide));
    CObjectPtr<CMemoryImpl> memory(CMemoryImpl::Create());
    // The length is passed explicitly because the data begins with a zero byte: measured as a C
    // string it would be empty.
    if (!memory->Assign("\x00\xFF\x7F", 3)) return 4;
    if (!pair->SetObjectPtr(0, static_cast<IString*>(name.Get())) || !pair->SetObjectPtr(1, static_cast<IString*>(wide.Get())))
        return 5;
    if (!list->AddObjectPtr(static_cast<IString*>(text.Get())) || !list->AddObjectPtr(static_cast<IMemory*>(memory.Get())) ||
        !list->AddObjectPtr(static_cast<IKeyValueCollection*>(pair.Get())))
        return 6;
    if (!testing_support::FillDiagnostics(diagnostics.Get())) return 9;
    if (!SaveCounted(static_cast<IIndexValueCollection*>(list.Get()), stream.Get()) ||
        !SaveCounted(static_cast<IKeyValueCollection*>(diagnostics.Get()), stream.Get()))
        return 7;
    // A failing close counts as a failed save, even though the writes before it succeeded.
    return stream->GetFile().Close() ? 0 : 8;
}

// A file that can't be opened reads as an empty string, just like an empty file. Binary mode
// matters on Windows, where text mode would alter CR LF pairs and stop at a 0x1A byte.
std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

bool LoadInto(IBase* object, const std::string& bytes) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(object, IID_ISerializable);
    // Writing leaves the position behind the last byte, so the stream is rewound before Load reads
    // from it.
    return stream && serializable && stream->Write(bytes.data(), bytes.size()) && stream->SetPosition(0) &&
           serializable->Load(stream.Get());
}

// The object at key of a collection, asked for T.
template <class T> struct At : CInterfacePtr<T> {
    // A null collection leaves the pointer null, so lookups can be chained: when an outer object
    // is missing, the inner one comes out null too.
    At(IValueCollection* collection, ULONGLONG key) {
        IBase* object = nullptr;
        if (collection) collection->GetObjectPtr(key, &object);
        CInterfacePtr<T>::operator=(object);
        // Drops the reference GetObjectPtr handed out; the smart pointer keeps its own.
        if (object) object->Release();
    }
};

int failures = 0;

// Counts a failure and carries on, so one run reports as many checks as it can; main turns the
// count into the exit code.
void Expect(bool ok, const char* what) {
    printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
}

bool IsText(IString* s, const wchar_t* text) { return s && s->GetStringW() && wcscmp(s->GetStringW(), text) == 0; }

// Walks two records, each a 4-byte count and its data. With a first count of 100, the data is at 4
// to 103, the second count at 104 and its data from 108.
void CheckSaved(const std::string& bytes) {
    DWORD n = 0;
    if (bytes.size() < 4) return Expect(false, "saved file");
    memcpy(&n, bytes.data(), 4);
    CObjectPtr<CIndexValueCollectionImpl> list(CIndexValueCollectionImpl::Create());
    IIndexValueCollection* l = list.Get();
    // substr cuts a count that runs past the end down to the bytes there are, so a truncated file
    // shows as a failed check.
    Expect(LoadInto(l, bytes.substr(4, n)) && l->GetCount() == 3, "list of objects loads");
    At<IString> text(l, 0);
    Expect(text && text->GetStringA() && strcmp(text->GetStringA(), "x") == 0, "string object");
    At<IMemory> memory(l, 1);
    Expect(memory && memory->GetSize() == 3 && memcmp(memory->GetPointer(), "\x00\xFF\x7F", 3) == 0, "memory object");
    At<IKeyValueCollection> pair(l, 2);
    Expect(pair && pair->GetCount() == 2 && IsText(At<IString>(pair.Get(), 0).Get(), L"name") &&
               IsText(At<IString>(pair.Get(), 1).Get(), kWide),
           "dictionary of two wide texts");

    const size_t at = 4 + n;
    DWORD m = 0;
    // Must come before the copy and the substr below, which need the second count to lie wholly
    // inside the file.
    if (bytes.size() < at + 4) return Expect(false, "diagnostics saved");
    memcpy(&m, bytes.data() + at, 4);
    CObjectPtr<CKeyValueCollectionImpl> loaded(CKeyValueCollectionImpl::Create()), made(CKeyValueCollectionImpl::Create());
    // The expected values come from the same FillDiagnostics that Save used, not from a list kept
    // here.
    testing_support::FillDiagnostics(made.Get());
    IKeyValueCollection* d = loaded.Get();
    Expect(LoadInto(d, bytes.substr(at + 4, m)) && d->GetCount() == 34, "diagnostics dictionary loads");
    bool same = true;
    for (ULONGLONG key = 0; key < 34; ++key) {
        same = same && d->GetType(key) == made->GetType(key) && d->GetValueSize(key) == made->GetValueSize(key);
        // Keys 5, 11, 17, 23 and 29 hold texts, compared in full, such as "text 5"; the others are
        // compared by type and size.
        if (key % 6 == 5)
            same = same && IsText(At<IString>(d, key).Get(), (L"text " + std::to_wstring(key)).c_str());
    }
    Expect(same, "diagnostics dictionary as saved");
}

void CheckPythonMade(const std::string& folder) {
    CObjectPtr<CIndexValueCollectionImpl> golden(CIndexValueCollectionImpl::Create());
    const std::string stringList = ReadAll(folder + "\\golden_string_list.bin");
    Expect(stringList.size() == 69 && LoadInto(static_cast<IIndexValueCollection*>(golden.Get()), stringList) &&
               golden->GetCount() == 1 && At<IString>(golden.Get(), 0) &&
               strcmp(At<IString>(golden.Get(), 0)->GetStringA(), "x") == 0,
           "golden list holding a string object (69 bytes)");
    const std::string dictionaryList = ReadAll(folder + "\\golden_dictionary_list.bin");
    // The list still holds the string object from the load before, so a count of 1 also shows that
    // Load replaces the content instead of adding to it.
    Expect(dictionaryList.size() == 71 &&
               LoadInto(static_cast<IIndexValueCollection*>(golden.Get()), dictionaryList) && golden->GetCount() == 1 &&
               At<IKeyValueCollection>(golden.Get(), 0) && At<IKeyValueCollection>(golden.Get(), 0)->GetCount() == 0,
           "golden list holding an empty dictionary (71 bytes)");
    CObjectPtr<CIndexValueCollectionImpl> nested(CIndexValueCollectionImpl::Create());
    IIndexValueCollection* outer = nested.Get();
    bool deep = LoadInto(outer, ReadAll(folder + "\\nested_3.bin")) && outer->GetCount() == 1;
    // Three levels: outer and second hold one list apiece, third is empty.
    At<IIndexValueCollection> second(outer, 0);
    deep = deep && second && second->GetCount() == 1;
    At<IIndexValueCollection> third(second.Get(), 0);
    Expect(deep && third && third->GetCount() == 0, "lists nested 3 deep load");
    // Puts an item in first, so that the count of 0 below shows the failed load emptied the list.
    outer->AddInt32(1);
    Expect(!LoadInto(outer, ReadAll(folder + "\\nested_100.bin")) && outer->GetCount() == 0,
           "lists nested 100 deep fail and leave the list empty");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "save") == 0) return Save(argv[2]);
    if (argc != 4 || strcmp(argv[1], "load") != 0) return 2;
    CheckSaved(ReadAll(argv[2]));
    CheckPythonMade(argv[3]);
    printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
