// Value cells and the typed value store, for what needs a process of its own:
//
//   probe_value_store conversions FILE   every line of the conversion oracle's
//                                        FILE done and compared
//   probe_value_store save FILE          a collection of every kind saved into
//                                        a file behind 40 bytes of its own, for
//                                        the outside reader
//   probe_value_store codepage           wide text read as ANSI under the
//                                        double-byte code page 932
//   probe_value_store chain              collections nested 64 and 65 deep
//   probe_value_store itself             a collection holding itself
//   probe_value_store saving-itself      an object whose save saves itself
//   probe_value_store deep-stream N      a stream of collections N deep
//
// Each prints one line; a stack taken by nesting would end the process
// without it. The exit code is 0 unless something could not be tried.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "dvMemoryImpl.h"
#include "dvStreamImpl.h"
#include "dvStringImpl.h"
#include "dvValueCollection.h"
#include "value_store.h"

using dvLib::CObjectPtr;
using dvLib::CValueCell;
using dvLib::EValueType;
using dvLib::IBase;
using dvLib::IValueCollection;
using namespace testing_support;

namespace {

// Writes two digits a byte, high half first: 0xAB gives index 10, then 11, so "AB". The loop
// variable is unsigned because a negative char would index before the table. Empty input becomes
// "-", since an empty field could not be read back with sscanf's %s.
std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex.empty() ? "-" : hex;
}

// Undoes ToHex, turning its "-" back into no bytes.
std::string FromHex(const std::string& hex) { return hex == "-" ? std::string() : HexBytes(hex.c_str()); }

// The bytes of a cell's value as the oracle writes them: numbers little
// endian at their width, text without its terminator (wide as UTF-16LE).
std::string ValueBytes(CValueCell& cell) {
    // Indexed by the number of the value type, so the order of these widths has to follow the
    // enumerators from eValueBool to eValueDouble.
    static const size_t widths[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8};
    const EValueType type = cell.GetType();
    // Whatever the numeric type, the value is read through the cell's 64-bit slot. Being little
    // endian, its first bytes are the low ones: a two-byte -16 comes out as F0 FF.
    if (type >= dvLib::eValueBool && type <= dvLib::eValueDouble)
        return std::string(reinterpret_cast<const char*>(&cell.GetUInt64()), widths[type]);
    if (type == dvLib::eValueStringA) return std::string(cell.GetStringA()->GetString(), cell.GetStringA()->GetLength());
    if (type == dvLib::eValueStringW)
        return std::string(reinterpret_cast<const char*>(cell.GetStringW()->GetString()),
                           cell.GetStringW()->GetLength() * sizeof(wchar_t));
    return std::string();
}

// A cell of type holding bytes (see ValueBytes); other types stay empty.
void MakeCell(CValueCell& cell, EValueType type, const std::string& bytes) {
    // The type is set first because it decides which of the accessors below may be used. Text is
    // built with an explicit length, so zero bytes inside it are kept, and the wide length is
    // halved from bytes to characters.
    cell.SetType(type);
    if (type >= dvLib::eValueBool && type <= dvLib::eValueDouble)
        memcpy(&cell.GetUInt64(), bytes.data(), bytes.size());
    else if (type == dvLib::eValueStringA)
        *cell.GetStringA() = CStringA(bytes.data(), (int)bytes.size());
    else if (type == dvLib::eValueStringW)
        *cell.GetStringW() =
            CStringW(reinterpret_cast<const wchar_t*>(bytes.data()), (int)(bytes.size() / sizeof(wchar_t)));
}

// Mismatches are printed and counted but do not change the return value. Only a file that cannot
// be opened gives 2, so the caller has to read the summary line to learn whether the conversions
// agreed.
int Conversions(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) {
        printf("cannot open %s\n", path);
        return 2;
    }
    int cases = 0, mismatches = 0;
    char line[4096];
    while (fgets(line, sizeof line, file)) {
        // The sizes go with the widths in the sscanf formats below: %15s and %2047s each leave
        // room for the terminator.
        char verb[16] = "", value[2048] = "", expected[2048] = "";
        int from = 0, to = 0, allowed = 0;
        std::string problem;
        // A blank line yields no verb and is not counted as a case.
        if (sscanf(line, "%15s", verb) != 1) continue;
        ++cases;
        if (!strcmp(verb, "can") && sscanf(line, "can %d %d %d", &from, &to, &allowed) == 3) {
            CValueCell cell;
            cell.SetType((EValueType)from);
            // The saved form serves as a snapshot: comparing it again after the question shows
            // whether CanConvert altered the cell's type or value.
            const std::string before = Saved(cell);
            if (cell.CanConvert((EValueType)to) != (allowed != 0)) problem = "CanConvert answers otherwise";
            if (Saved(cell) != before) problem += " CanConvert changed the cell";
        } else if (!strcmp(verb, "convert") &&
                   sscanf(line, "convert %d %2047s %d %2047s", &from, value, &to, expected) == 4) {
            CValueCell cell;
            MakeCell(cell, (EValueType)from, FromHex(value));
            const std::string before = Saved(cell);
            // The oracle writes the word "refused" in place of a result. CanConvert has to be the
            // opposite of this flag, so the two being equal is the mismatch.
            const bool refused = !strcmp(expected, "refused");
            if (cell.CanConvert((EValueType)to) == refused) problem = "CanConvert answers otherwise";
            if (Saved(cell) != before) problem += " CanConvert changed the cell";
            const bool converted = cell.Convert((EValueType)to);
            if (refused) {
                if (converted) problem += " converted";
                // A refused conversion must leave the cell as it was, which is checked against the
                // same snapshot as above.
                if (Saved(cell) != before) problem += " a refused Convert changed the cell";
            } else if (!converted) {
                problem += " refused";
            } else if (cell.GetType() != to) {
                // The type is compared before the bytes, because ValueBytes picks its reading by
                // the type the cell now has.
                problem += " type " + std::to_string(cell.GetType());
            } else if (ToHex(ValueBytes(cell)) != expected) {
                problem += " gave " + ToHex(ValueBytes(cell));
            }
        } else {
            // A line that fits neither form counts as a mismatch, so a damaged oracle file cannot
            // pass unnoticed.
            problem = "unreadable line";
        }
        if (!problem.empty()) {
            ++mismatches;
            // strtok cuts the line end off by writing into the buffer, which is fine here because
            // the fields have already been read from it.
            printf("%s -> %s\n", strtok(line, "\r\n"), problem.c_str());
        }
    }
    fclose(file);
    printf("%d cases, %d mismatches", cases, mismatches);
    return 0;
}

// The collection that the outside reader expects, keyed 0 to 21.
bool FillEveryKind(CMapValueCollection* c) {
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME time = {2024, 2, 4, 29, 13, 45, 30, 123};
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BSTR;
    variant.bstrVal = SysAllocString(L"v");
    CValueCell* none = nullptr;
    bool filled;
    {
        // Key 0 gets a cell of type none. It is made in the store itself under the store's lock,
        // and the block gives the lock back before the setters below are called.
        dvLib::CScopedLock lock(c->Store().GetLock(), INFINITE, FALSE);
        filled = c->Store().GetForSet(0, dvLib::eValueNone, &none);
    }
    // Signed and unsigned neighbours share a bit pattern: Int8 -8 and UInt8 0xF8 are both F8,
    // Int16 -16 and UInt16 0xFFF0 both FFF0. Only the stored type tells them apart, so a reader
    // that confuses the two gets a wrong number.
    filled = filled && c->SetBool(1, true) && c->SetInt8(2, -8) && c->SetUInt8(3, 0xF8) && c->SetInt16(4, -16) &&
             c->SetUInt16(5, 0xFFF0) && c->SetInt32(6, -32) && c->SetUInt32(7, 0xFFFFFFE0) && c->SetInt64(8, -64) &&
             c->SetUInt64(9, 0xFFFFFFFFFFFFFFC0ULL) && c->SetDouble(10, 2.5) && c->SetGuid(11, &guid) &&
             c->SetTime(12, &time) && c->SetStringA(13, "h\xe9llo") && c->SetStringW(14, L"w\u00e9\u20ac") &&
             c->SetBinary(15, "\xDE\xAD\xBE\xEF", 4) && c->SetVariant(16, &variant);
    // Frees the BSTR allocated above, whether or not the chain got as far as key 16.
    VariantClear(&variant);
    CMapValueCollection* inner = CMapValueCollection::Create();
    ITestValue* seven = CTestValue::Create(7, L"hi", "xyz");
    ITestValue* minusOne = CTestValue::Create(-1, L"\u00e9\u20ac", "");
    filled = filled && inner->SetObjectPtr(0, seven) && inner->SetStringW(1, L"inner") &&
             c->SetObjectPtr(17, static_cast<IValueCollection*>(inner)) && c->SetObjectPtr(18, minusOne);
    // Gives back the references that came from creating the three objects, on success and failure
    // alike. From here on they live through the collections that hold them.
    seven->Release();
    minusOne->Release();
    inner->Release();
    // Text as the error store keeps it, in both forms, and a memory object.
    CObjectPtr<dvLib::CStringImpl> wide(dvLib::CStringImpl::CreateW(L"w\u00e9\u20ac"));
    CObjectPtr<dvLib::CStringImpl> ansi(dvLib::CStringImpl::Create("x"));
    CObjectPtr<dvLib::CMemoryImpl> memory(dvLib::CMemoryImpl::Create());
    return filled && wide && ansi && memory && memory->Assign("\xDE\xAD", 2) &&
           c->SetObjectPtr(19, static_cast<dvLib::IString*>(wide.Get())) &&
           c->SetObjectPtr(20, static_cast<dvLib::IString*>(ansi.Get())) &&
           c->SetObjectPtr(21, static_cast<dvLib::IMemory*>(memory.Get()));
}

int SaveEveryKind(const char* path) {
    CMapValueCollection* c = CMapValueCollection::Create();
    CObjectPtr<dvLib::CFileStreamImpl> stream(dvLib::CFileStreamImpl::Create());
    CStringW wide(path);
    // The text is exactly 40 characters long, and the write below leaves out its terminator. That
    // puts the collection at offset 40, the position sought before loading.
    const char head[] = "forty bytes that belong to someone else.";
    bool done = FillEveryKind(c) && stream &&
                stream->GetFile().Open(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) &&
                stream->Write(head, 40) && c->Save(stream.Get());
    // Loaded back from behind the head, it saves the same bytes again.
    CMapValueCollection* loaded = CMapValueCollection::Create();
    ULONGLONG end = 0;
    // The end is noted before seeking back, so the number printed below counts the head as well as
    // the collection.
    done = done && stream->GetPosition(&end) && stream->SetPosition(40) && loaded->Load(stream.Get());
    CObjectPtr<dvLib::CMemoryStreamImpl> first(dvLib::CMemoryStreamImpl::Create());
    CObjectPtr<dvLib::CMemoryStreamImpl> second(dvLib::CMemoryStreamImpl::Create());
    // Both collections are saved again into memory and compared as bytes, which covers each kind
    // of value without a comparison of its own.
    done = done && c->Save(first.Get()) && loaded->Save(second.Get()) && Bytes(first.Get()) == Bytes(second.Get());
    printf(done ? "saved %llu bytes, loaded back" : "failed after %llu bytes", end);
    loaded->Release();
    c->Remove(17);
    c->Release();
    return done ? 0 : 1;
}

int CodePage() {
    // The code page is printed and not checked, so a run under another one can be recognised from
    // the output line.
    const UINT acp = GetACP();
    CMapValueCollection* c = CMapValueCollection::Create();
    std::string problems;
    c->SetStringW(1, L"\u4e2d");
    CStringA ansi;
    if (!dvLib::GetValueString(c, 1, ansi)) problems += " wide to ANSI refused;";
    else if (ansi != "\x92\x86") problems += " wide to ANSI gave " + ToHex(std::string(ansi.GetString(), ansi.GetLength())) + ";";
    char buffer[8];
    ULONGLONG needed = 0;
    // The character takes two bytes in this code page, so with the terminator three are needed. A
    // capacity of 2 must therefore be refused, with 3 reported as the size needed.
    if (c->GetStringA(1, buffer, 2, &needed) || needed != 3) problems += " capacity 2 answered " + std::to_string(needed) + ";";
    c->SetStringA(2, "\x92\x86");
    CStringW wide;
    if (!dvLib::GetValueString(c, 2, wide) || wide != L"\u4e2d") problems += " ANSI to wide;";
    c->Release();
    printf("code page %u:%s", acp, problems.empty() ? " ok" : problems.c_str());
    return 0;
}

// How many collections deep key 0's objects go below c.
int Depth(IValueCollection* c) {
    // Counts steps and not collections: one whose key 0 holds no object has depth 0. The walk ends
    // at the first key 0 that holds no object, or one that is no collection.
    int depth = 0;
    CObjectPtr<IValueCollection> at;
    at.QueryFrom(c, dvLib::IID_IValueCollection);
    for (;;) {
        IBase* next = nullptr;
        if (!at->GetObjectPtr(0, &next)) return depth;
        at.QueryFrom(next, dvLib::IID_IValueCollection);
        // The smart pointer has taken its own reference by now, so the one handed out by
        // GetObjectPtr is given back at each step.
        next->Release();
        if (!at) return depth;
        ++depth;
    }
}

// The saved form of a collection of the tests' kind that holds, under key
// 0, collections nested levels deep, the innermost holding an Int32 of 7.
// Each level's bytes end with the next level's, so they are written outside
// in with the sizes worked out inside out.
std::string NestedBytes(int levels) {
    const std::string header = HexBytes("06 01000000 0A01 0A00 06 01000000 03 01000000 03 00000000");
    const std::string innermost = header + HexBytes("01 06 06 07000000");
    std::string id(reinterpret_cast<const char*>(&CLSID_MapValueCollection), sizeof(GUID));
    const std::string wrapper = header + HexBytes("01 11 09 10000000") + id + "\x09";
    // One level is the wrapper plus the four-byte size that follows it.
    const size_t step = wrapper.size() + 4;
    std::string bytes;
    bytes.reserve(levels * step + innermost.size());
    for (int level = 0; level < levels; ++level) {
        // Counts what follows this size field: the levels still to come and the innermost
        // collection. With two levels, the first field holds step plus the innermost size, and the
        // second the innermost size alone.
        const DWORD below = (DWORD)((levels - level - 1) * step + innermost.size());
        bytes += wrapper;
        bytes.append(reinterpret_cast<const char*>(&below), 4);
    }
    return bytes + innermost;
}

const char* Answer(bool done) { return done ? "ok" : "refused"; }

// The bytes a collection saves into a memory stream, or empty.
std::string SaveToBytes(CMapValueCollection* c, bool* saved) {
    // The flag is needed beside the result because an empty string alone does not say that the
    // save failed.
    CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    *saved = c->Save(stream.Get());
    return *saved ? Bytes(stream.Get()) : std::string();
}

bool LoadFromBytes(CMapValueCollection* c, const std::string& bytes) {
    CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    // Writing leaves the position at the end, so the stream is rewound before the load.
    return stream->Write(bytes.data(), bytes.size()) && stream->SetPosition(0) && c->Load(stream.Get());
}

void Chain(int levels) {
    std::vector<CMapValueCollection*> chain;
    // One more collection than levels: the last is the innermost, which holds the number and no
    // further collection.
    for (int i = 0; i <= levels; ++i) chain.push_back(CMapValueCollection::Create());
    chain.back()->SetInt32(0, 7);
    for (int i = levels - 1; i >= 0; --i) chain[i]->SetObjectPtr(0, static_cast<IValueCollection*>(chain[i + 1]));

    ULONGLONG size = 0;
    const bool measured = chain[0]->GetSize(&size);
    bool saved = false;
    const std::string bytes = SaveToBytes(chain[0], &saved);
    // "ok" for saving also requires the bytes to equal the hand-built form, so "refused" in the
    // output can mean a difference as well as a failed save.
    saved = saved && bytes == NestedBytes(levels);
    CMapValueCollection* loaded = CMapValueCollection::Create();
    // Loads the hand-built bytes and not the saved ones, so loading is tried at this depth even
    // when saving was refused.
    const bool load = LoadFromBytes(loaded, NestedBytes(levels)) && Depth(loaded) == levels;
    loaded->Release();
    for (CMapValueCollection* c : chain) c->SetCloneObjects(true);
    IBase* clone = nullptr;
    chain[0]->Clone(&clone);
    CObjectPtr<IValueCollection> cloned;
    cloned.QueryFrom(clone, dvLib::IID_IValueCollection);
    if (clone) clone->Release();
    // A depth of -1 means that no clone came back. A clone cut short shows as a number below the
    // levels asked for.
    printf("chain %d: size %s, save %s, load %s, clone %d deep", levels, Answer(measured), Answer(saved),
           Answer(load), cloned ? Depth(cloned.Get()) : -1);
    // Goes from the outermost inwards. When one collection drops its hold on the next, this vector
    // still has a reference to that one, so the chain is not torn down by nested destructors.
    for (CMapValueCollection* c : chain) c->Release();
}

int Itself() {
    CMapValueCollection* c = CMapValueCollection::Create();
    // The collection now holds a reference to itself, so releasing the creator's reference would
    // not be enough to destroy it.
    c->SetObjectPtr(1, static_cast<IValueCollection*>(c));
    ULONGLONG size = 0;
    const bool measured = c->GetSize(&size);
    bool saved = false;
    SaveToBytes(c, &saved);
    const ULONGLONG valueSize = c->GetValueSize(1);
    c->SetCloneObjects(true);
    IBase* clone = nullptr;
    c->Clone(&clone);
    // The clone holds clones of itself down to the limit; its key 1 walks them.
    int depth = 0;
    // Like Depth, but along key 1, where this collection holds itself.
    CObjectPtr<IValueCollection> at;
    at.QueryFrom(clone, dvLib::IID_IValueCollection);
    while (at) {
        IBase* next = nullptr;
        if (!at->GetObjectPtr(1, &next)) break;
        at.QueryFrom(next, dvLib::IID_IValueCollection);
        next->Release();
        ++depth;
    }
    if (clone) clone->Release();
    printf("itself: size %s, save %s, value size %llu, clone %d deep, count %llu", Answer(measured),
           Answer(saved), valueSize, depth, c->GetCount());
    // Breaks the cycle.
    c->Remove(1);
    c->Release();
    return 0;
}

// An object whose save saves a cell that holds the object itself.
class CSavingItself : public dvLib::CObjectImpl<CSavingItself, IPlainObject, dvLib::ISerializable>,
                      public dvLib::CSerializableBase {
public:
    DV_BEGIN_INTERFACE_TABLE(CSavingItself)
    DV_INTERFACE_ENTRY(IID_IPlainObject, IPlainObject)
    DV_INTERFACE_ENTRY(dvLib::IID_ISerializable, dvLib::ISerializable)
    DV_END_INTERFACE_TABLE()
    DV_SERIALIZABLE_BASE_SLOTS()

    bool GetClassId(GUID* id) override {
        *id = IID_IPlainObject;
        // The interface's id serves as the class id as well. Load refuses, so the class can be
        // saved but not read back.
        return true;
    }
    bool Save(dvLib::CArchive& archive) override {
        // Counted on entry, before anything can fail, so the number includes the innermost save
        // that was turned down.
        ++saves;
        CValueCell cell;
        // The cell's Save calls back into this method, so the nesting grows until a save is
        // refused. That false then travels out through each level, and each level's cell is
        // destroyed on the way.
        return cell.SetType(dvLib::eValueObject) &&
               CValueCell::CopyObject(static_cast<IPlainObject*>(this), cell.GetObjectPtr(), false) &&
               cell.Save(archive);
    }
    bool Load(dvLib::CArchive&) override { return false; }

    int saves = 0;
};

int SavingItself() {
    CSavingItself* object = new CSavingItself();
    object->AddRef();
    CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    const bool saved = object->Save(stream.Get());
    // The reference count is printed while the AddRef above is still held. A count of 1 means that
    // the cells of all the nested saves gave their references back.
    printf("saving itself: %s after %d saves, %lld references", Answer(saved), object->saves,
           References(static_cast<IPlainObject*>(object)));
    object->Release();
    return 0;
}

int DeepStream(int levels) {
    CMapValueCollection* c = CMapValueCollection::Create();
    const bool loaded = LoadFromBytes(c, NestedBytes(levels));
    // The count is printed after a refused load too, to show what such a load leaves in the
    // collection.
    printf("stream %d deep: %s, count %llu", levels, Answer(loaded), c->GetCount());
    c->Release();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Stays 2 for an unknown mode or a missing argument, the cases that end in the usage line.
    int code = 2;
    if (mode == "conversions" && argc > 2) code = Conversions(argv[2]);
    else if (mode == "save" && argc > 2) code = SaveEveryKind(argv[2]);
    else if (mode == "codepage") code = CodePage();
    else if (mode == "chain") {
        // Tries the deepest nesting allowed and then one level more, so that both sides of the
        // limit appear on the same output line.
        Chain(dvLib::CValueCell::MaxObjectNesting);
        printf("; ");
        Chain(dvLib::CValueCell::MaxObjectNesting + 1);
        code = 0;
    } else if (mode == "itself") code = Itself();
    else if (mode == "saving-itself") code = SavingItself();
    else if (mode == "deep-stream" && argc > 2) code = DeepStream(atoi(argv[2]));
    else printf("usage: probe_value_store conversions FILE | save FILE | codepage | chain | itself | saving-itself | deep-stream N");
    // The modes leave their line unfinished, and it is ended and flushed here once for all of
    // them.
    printf("\n");
    fflush(stdout);
    return code;
}
