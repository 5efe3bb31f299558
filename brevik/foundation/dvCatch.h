// The catch protocol of the library's exported operations, written once.
//
//   CExceptionInfo info;
//   try { ... } DV_CATCH_ALLOC_ATL(info)
//   if (info.HasException()) return FALSE;
//
// Each clause records type, class name, description, the unit's source name
// and the clause's line, then sends the exception trace. Both clauses of a
// pair carry the same line. A unit names itself once with DV_SOURCE_UNIT.
#pragma once
#include "dvExceptionInfo.h"
#include <comdef.h>
#include <exception>
#include <new>

namespace dvLib {
namespace detail {

void RecordException(CExceptionInfo& info, const std::bad_alloc& e, const wchar_t* file, int line);
void RecordException(CExceptionInfo& info, const std::bad_exception& e, const wchar_t* file, int line);
void RecordException(CExceptionInfo& info, const std::exception& e, const wchar_t* file, int line);
void RecordException(CExceptionInfo& info, const CAtlException& e, const wchar_t* file, int line);
void RecordException(CExceptionInfo& info, const _com_error& e, const wchar_t* file, int line);
// Anything else a call out of the library threw (a component's code may
// throw what it likes): recorded as an unexpected exception.
void RecordForeignException(CExceptionInfo& info, const wchar_t* file, int line);
// Sends the exception trace of a filled record.
void TraceException(const CExceptionInfo& info);

} // namespace detail
} // namespace dvLib

#define DV_SOURCE_UNIT(name) static const wchar_t s_dvSourceFile[] = L"..\\Source\\" name

#define DV_CATCH_ONE_(info, type) \
    catch (const type& dvCaught) { ::dvLib::detail::RecordException((info), dvCaught, s_dvSourceFile, __LINE__); }

#define DV_CATCH_ALLOC_ATL(info) DV_CATCH_ONE_(info, std::bad_alloc) DV_CATCH_ONE_(info, CAtlException)
#define DV_CATCH_ALLOC(info) DV_CATCH_ONE_(info, std::bad_alloc)
#define DV_CATCH_ATL(info) DV_CATCH_ONE_(info, CAtlException)
#define DV_CATCH_COM(info) DV_CATCH_ONE_(info, _com_error)
#define DV_CATCH_STD(info) DV_CATCH_ONE_(info, std::bad_exception) DV_CATCH_ONE_(info, std::exception)
// Last, after the typed clauses, around calls into code outside the library.
#define DV_CATCH_FOREIGN(info) \
    catch (...) { ::dvLib::detail::RecordForeignException((info), s_dvSourceFile, __LINE__); }

// A clause whose recorded line is fixed, for records that readers of
// existing traces and dumps already know by their line.
#define DV_CATCH_ONE_AT_(info, type, line) \
    catch (const type& dvCaught) { ::dvLib::detail::RecordException((info), dvCaught, s_dvSourceFile, (line)); }
#define DV_CATCH_ALLOC_ATL_AT(info, line) DV_CATCH_ONE_AT_(info, std::bad_alloc, line) DV_CATCH_ONE_AT_(info, CAtlException, line)
