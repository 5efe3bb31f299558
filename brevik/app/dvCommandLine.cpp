/*
 * Splits a command line into tokens and keeps them as entries, each either a switch or a plain
 * value, which the query methods then search. Parse drives the work: Tokenize cuts the text at
 * spaces and keeps quoted runs whole, then AddToken classifies each token and appends it to
 * m_entries. A switch and its value are not joined when parsed; the pairing is made at each query
 * by VisitSwitchValues, from the order of the entries. Names are compared without regard to case.
 * The queries read m_entries and leave it unchanged, so they have something to find only after
 * Parse or AddToken has run.
 */
#include "dvCommandLine.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <wchar.h>

// {c7746041-b8ad-4f90-b70c-0c1baeff47c7}
DV_TRACE_UNIT(0xc7746041, 0xb8ad, 0x4f90, 0xb7, 0x0c, 0x0c, 0x1b, 0xae, 0xff, 0x47, 0xc7);
DV_SOURCE_UNIT("dvCommandLine");

namespace dvLib {

namespace {

// The numbers count only within this trace unit: 10 is a null command line here and a failed stop
// in dvConsole.cpp.
enum : USHORT {
    MsgNullCommandLine = 10,
    MsgUnclosedQuote = 11,
    MsgNullToken = 12,
    MsgLonePrefix = 13,
    MsgParseArguments = 14,
    MsgTokenRefused = 15,
    MsgEmptySwitchName = 16,
    MsgValueMissing = 17,
    MsgNoValue = 18,
};

// Only the space separates tokens; a tab stays inside the token it is found in.
const wchar_t kSeparator = L' ';
const wchar_t kQuote = L'"';

bool IsNullOrEmpty(const wchar_t* text) { return !text || !*text; }

// Walks the entries as a switch's values are read, handing each value entry
// to the visitor; false at an occurrence with no value behind it.
template <typename Visit>
bool VisitSwitchValues(const std::vector<CCommandLine::CEntry>& entries, const wchar_t* name, Visit visit) {
    // One occurrence takes exactly one value: for "a", the line -a 1 2 -a 3 hands over 1 and 3,
    // and the 2 is passed by. A switch that never occurs gives true with no visit.
    for (size_t i = 0; i < entries.size(); ++i) {
        const CCommandLine::CEntry& entry = entries[i];
        if (!entry.m_bSwitch || ::_wcsicmp(entry.m_strText.GetString(), name) != 0) continue;
        // What follows must be a value entry. In -n -5 the -5 is itself a switch, so reading n
        // fails; written as -n "-5" it is a value, because AddToken never makes a switch of a
        // quoted token.
        if (i + 1 >= entries.size() || entries[i + 1].m_bSwitch) {
            DV_TRACE_ERROR(MsgValueMissing, name, (ULONGLONG)i);
            return false;
        }
        // Steps over the value, so that the loop goes on behind it.
        ++i;
        visit(entries[i]);
    }
    return true;
}

} // namespace

// ------------------------------------------------------------- CEntry

CCommandLine::CEntry::CEntry() : m_bSwitch(false) {}
// AddToken pushes a copy of its local entry, and the vector may copy entries again as it grows. A
// new member has to be added here and in operator=, or it is lost on the way.
CCommandLine::CEntry::CEntry(const CEntry& other)
    : m_bSwitch(other.m_bSwitch), m_strText(other.m_strText), m_strToken(other.m_strToken) {}
CCommandLine::CEntry::~CEntry() {}

CCommandLine::CEntry& CCommandLine::CEntry::operator=(const CEntry& other) {
    m_bSwitch = other.m_bSwitch;
    m_strText = other.m_strText;
    m_strToken = other.m_strToken;
    return *this;
}

// ------------------------------------------------------------- CCommandLine

DV_IMPLEMENT_ALLOCATORS(CCommandLine)

CCommandLine::CCommandLine() {}
CCommandLine::~CCommandLine() {}

const std::vector<CCommandLine::CEntry>& CCommandLine::GetEntries() const { return m_entries; }

// Tells only that the switch occurs, not that a value follows it.
bool CCommandLine::HasSwitch(const wchar_t* name) const {
    if (IsNullOrEmpty(name)) {
        DV_TRACE_ERROR(MsgEmptySwitchName);
        return false;
    }
    for (const CEntry& entry : m_entries)
        if (entry.m_bSwitch && ::_wcsicmp(entry.m_strText.GetString(), name) == 0) return true;
    return false;
}

// An empty or null name among the names is traced by HasSwitch and counts as not found; the search
// goes on with the next one.
bool CCommandLine::HasAnySwitch(const wchar_t* const* names, size_t count) const {
    if (!names) return false;
    for (size_t i = 0; i < count; ++i)
        if (HasSwitch(names[i])) return true;
    return false;
}

// Appends to tokens without clearing it first, and on failure leaves the tokens found so far in
// it. A quote matters only as the first character of a token. The quotes stay in the token, since
// AddToken needs them to tell a quoted value from a switch.
bool CCommandLine::Tokenize(const wchar_t* commandLine, std::vector<CStringW>& tokens) {
    if (!commandLine) {
        DV_TRACE_ERROR(MsgNullCommandLine);
        return false;
    }
    CExceptionInfo info;
    try {
        const CStringW line(commandLine);
        const wchar_t* text = line.GetString();
        const int length = line.GetLength();
        int position = 0;
        for (;;) {
            while (position < length && text[position] == kSeparator) ++position;
            if (position >= length) return true;
            const int start = position;
            int end = start;
            while (end < length && text[end] != kSeparator) ++end;
            // Past the space that ended the token, or past the end.
            position = end + 1;
            const int tokenLength = end - start;
            const bool opensQuote = text[start] == kQuote;
            // A lone quote must not count as its own closing one: in " a" the first piece is just
            // the quote, and the run goes on to the next quote.
            const bool closesQuote = tokenLength > 1 && text[end - 1] == kQuote;
            if (!opensQuote || closesQuote) {
                tokens.push_back(CStringW(text + start, tokenLength));
                continue;
            }
            // A quoted run: the spaces inside it are kept as written.
            const wchar_t* closing = position < length ? ::wcschr(text + position, kQuote) : nullptr;
            if (!closing) {
                DV_TRACE_ERROR(MsgUnclosedQuote, text + start);
                return false;
            }
            // The next token starts right behind the closing quote, space or not: "a b"c has its
            // closing quote at index 4, so the first token is the 5 characters "a b" and c becomes
            // a token of its own.
            const int afterClosing = (int)(closing - text) + 1;
            tokens.push_back(CStringW(text + start, afterClosing - start));
            position = afterClosing;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CCommandLine::AddToken(const wchar_t* prefixes, const wchar_t* token) {
    if (!token) {
        DV_TRACE_ERROR(MsgNullToken);
        return false;
    }
    CExceptionInfo info;
    try {
        CEntry entry;
        entry.m_strToken = token;
        const int length = entry.m_strToken.GetLength();
        // Quotes are tested before prefixes, so a quoted token is a value whatever it holds. All
        // quotes at both ends go; for the token "" both bounds meet at 2 and the text is empty,
        // which is still a valid entry.
        if (token[0] == kQuote) {
            int first = 0, last = length;
            while (first < last && token[first] == kQuote) ++first;
            while (last > first && token[last - 1] == kQuote) --last;
            entry.m_strText.SetString(token + first, last - first);
        } else if (IsNullOrEmpty(prefixes) || !token[0] || !::wcschr(prefixes, token[0])) {
            entry.m_strText = entry.m_strToken;
        } else {
            // A prefix with no name behind it would make a switch with an empty name, which the
            // queries refuse to look for.
            if (length == 1) {
                DV_TRACE_ERROR(MsgLonePrefix, token);
                return false;
            }
            // Only the one prefix character goes: "--name" is the switch "-name".
            entry.m_bSwitch = true;
            entry.m_strText.SetString(token + 1, length - 1);
        }
        m_entries.push_back(entry);
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CCommandLine::Parse(const wchar_t* commandLine, const wchar_t* prefixes) {
    if (IsNullOrEmpty(commandLine) || IsNullOrEmpty(prefixes)) {
        DV_TRACE_ERROR(MsgParseArguments, commandLine, prefixes);
        return false;
    }
    // Refused arguments leave the entries of an earlier Parse in place; from here on they are
    // gone. If a later token is refused, the entries added before it remain.
    m_entries.clear();
    CExceptionInfo info;
    try {
        std::vector<CStringW> tokens;
        if (!Tokenize(commandLine, tokens)) return false;
        const CStringW prefixCopy(prefixes);
        for (const CStringW& token : tokens) {
            if (!AddToken(prefixCopy.GetString(), token.GetString())) {
                DV_TRACE_ERROR(MsgTokenRefused, token.GetString());
                return false;
            }
        }
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// The system's command line normally begins with the program's own name, which then becomes the
// first entry.
bool CCommandLine::Parse() { return Parse(::GetCommandLineW(), L"/-"); }

// Adds to what values already holds, which lets the overload for several names collect them all in
// one vector. On failure the values read before the fault stay in it.
bool CCommandLine::AppendSwitchValues(const wchar_t* name, std::vector<CStringW>& values) const {
    if (IsNullOrEmpty(name)) {
        DV_TRACE_ERROR(MsgEmptySwitchName);
        return false;
    }
    CExceptionInfo info;
    try {
        return VisitSwitchValues(m_entries, name, [&values](const CEntry& value) { values.push_back(value.m_strText); });
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CCommandLine::GetSwitchValues(const wchar_t* name, std::vector<CStringW>& values) const {
    values.clear();
    return AppendSwitchValues(name, values);
}

bool CCommandLine::GetSwitchValues(const wchar_t* const* names, size_t count, std::vector<CStringW>& values) const {
    values.clear();
    // No names with a count of 0 is a valid question with an empty answer.
    if (!names && count) return false;
    for (size_t i = 0; i < count; ++i)
        if (!AppendSwitchValues(names[i], values)) return false;
    return true;
}

// The answer points at the entry's own text, never at a copy that dies with
// the call; it is given only when every value of the switch can be read, as
// GetSwitchValues would have them.
const wchar_t* CCommandLine::GetSwitchValue(const wchar_t* name) const { return GetSwitchValue(&name, 1); }

// The order of the names decides, not that of the command line: for the names o and out, -out a -o
// b gives b. The later names are still read to their end, so a missing value there makes the
// answer null. The pointer is good only while the entries stay unchanged.
const wchar_t* CCommandLine::GetSwitchValue(const wchar_t* const* names, size_t count) const {
    if (!names) return nullptr;
    const wchar_t* first = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (IsNullOrEmpty(names[i])) {
            DV_TRACE_ERROR(MsgEmptySwitchName);
            return nullptr;
        }
        bool read = VisitSwitchValues(m_entries, names[i], [&first](const CEntry& value) {
            if (!first) first = value.m_strText.GetString();
        });
        if (!read) return nullptr;
    }
    if (!first) DV_TRACE_INFO(MsgNoValue);
    return first;
}

} // namespace dvLib
