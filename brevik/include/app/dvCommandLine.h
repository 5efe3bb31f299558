// A command line split into tokens, each classified as a switch or a value,
// and questions about switches: is one present, which values follow it.
//
// Tokens are separated by the space character alone (a tab belongs to the
// token); a token that opens with '"' runs to the next '"', spaces and all.
// A token that starts with one of the prefix characters is a switch, named
// by the rest of the token; switch names compare without regard to case.
// Nothing here throws: failures answer false or null.
#pragma once
#include "dvBase.h"
#include <atl.h>
#include <vector>

namespace dvLib {

class CCommandLine {
    DV_DECLARE_ALLOCATORS();

public:
    // One classified token.
    class CEntry {
    public:
        CEntry();
        CEntry(const CEntry& other);
        ~CEntry();
        CEntry& operator=(const CEntry& other);

        bool m_bSwitch;
        // A switch's name without its prefix character, or a value's text
        // without the quote characters around it.
        CStringW m_strText;
        // The token as it stood on the command line.
        CStringW m_strToken;
    };

    CCommandLine();
    virtual ~CCommandLine();

    // In command-line order.
    const std::vector<CEntry>& GetEntries() const;

    bool HasSwitch(const wchar_t* name) const;
    bool HasAnySwitch(const wchar_t* const* names, size_t count) const;

    // Appends the tokens of a command line; false for an unclosed quoted run
    // (the tokens before it stay appended).
    static bool Tokenize(const wchar_t* commandLine, std::vector<CStringW>& tokens);
    // Classifies the token against the prefix characters and appends it;
    // false for a token that is only a prefix character.
    bool AddToken(const wchar_t* prefixes, const wchar_t* token);
    // Replaces the entries. A null or empty argument leaves them as they
    // were; a failure later keeps the entries classified before it.
    bool Parse(const wchar_t* commandLine, const wchar_t* prefixes);
    // The process's own command line, with the prefixes '/' and '-'.
    bool Parse();

    // Appends the value that follows each occurrence of the switch. True
    // also when the switch is absent; false when an occurrence is followed
    // by another switch or by nothing (the values before it stay appended).
    bool AppendSwitchValues(const wchar_t* name, std::vector<CStringW>& values) const;
    bool GetSwitchValues(const wchar_t* name, std::vector<CStringW>& values) const;
    // The values of each name in turn.
    bool GetSwitchValues(const wchar_t* const* names, size_t count, std::vector<CStringW>& values) const;
    // The first value, or null when there is none or the switch's values
    // cannot all be read. The text is the entry's own: it lives until the
    // entries are replaced or the object goes.
    const wchar_t* GetSwitchValue(const wchar_t* name) const;
    const wchar_t* GetSwitchValue(const wchar_t* const* names, size_t count) const;

protected:
    std::vector<CEntry> m_entries;

private:
    CCommandLine(const CCommandLine&) = delete;
    CCommandLine& operator=(const CCommandLine&) = delete;
};

} // namespace dvLib
