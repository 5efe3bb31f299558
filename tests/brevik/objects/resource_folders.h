// Test support for the resource module locator: component folders built from
// a list of files (relative paths with their bytes), the fixture files'
// bytes in either encoding, and a language list read back as ids.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "dvIndexValueCollection.h"
#include "registry_witness.h"

namespace resource_folders {

typedef std::vector<std::pair<std::wstring, std::string>> FileList;

// Each file below base (or as named, when base is empty), with the folders
// it needs; a name ending in "\" makes an empty folder.
inline void Place(const std::wstring& base, const FileList& files) {
    for (const auto& file : files) {
        const std::wstring path = base.empty() ? file.first : base + L"\\" + file.first;
        if (!path.empty() && path.back() == L'\\') {
            brevik_test::MakeFolders(path.substr(0, path.size() - 1));
            continue;
        }
        brevik_test::MakeFolders(path.substr(0, path.find_last_of(L'\\')));
        brevik_test::WriteFileBytes(path, file.second.data(), file.second.size());
    }
}

// A text file's bytes in UTF-16LE after the mark FF FE.
inline std::string Utf16(const std::wstring& text) {
    return std::string("\xFF\xFE", 2) + std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// A list of unsigned 16-bit items as ids; a failure when an item is of
// another type.
inline std::vector<WORD> Ids(dvLib::IIndexValueCollection* list) {
    std::vector<WORD> ids;
    if (!list) return ids;
    for (ULONGLONG i = 0; i < list->GetCount(); ++i) {
        WORD id = 0;
        EXPECT_TRUE(list->GetUInt16(i, &id)) << "item " << i;
        EXPECT_EQ(dvLib::eValueUInt16, list->GetType(i)) << "item " << i;
        ids.push_back(id);
    }
    return ids;
}

inline std::vector<WORD> Sorted(std::vector<WORD> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace resource_folders
