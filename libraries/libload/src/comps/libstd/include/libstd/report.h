// Reports: how the loader libraries report problems and how they fail.
//
// A report names a message descriptor (a severity and a printf-style text) and supplies the
// arguments of its text. Fatal and internal-error reports store their text as the last fatal report
// and raise the descriptor's address (exception.h); every other report goes to the reporter, which
// by default keeps the message until the process exits and then prints all of them on standard
// error, sorted by source position, with the source line, a caret and the inclusion chain.
#pragma once

#include <cstdarg>

#include "libstd/exception.h"
#include "libstd/types.h"

enum Lib_Severity : Int {
  LibSeverity_Info = 0,
  LibSeverity_LanguageConformance = 1,
  LibSeverity_Warning = 2,
  LibSeverity_Error = 3,
  LibSeverity_Fatal = 4,
  LibSeverity_InternalError = 5,
};

// A message descriptor, identified by its address. Each descriptor is declared as an array of one
// record, so that its name is its address: repReport(LibMsg_Memory_Overflow, 8200).
struct Lib_MsgRecord {
  Int severity;
  const char* text;
};
using Lib_Msg = const Lib_MsgRecord*;

#define LIB_DECLARE_MSG(name) extern const Lib_MsgRecord name[1]
#define LIB_DEFINE_MSG(name, severity, text) const Lib_MsgRecord name[1] = {{(severity), (text)}}

LIB_DECLARE_MSG(repNULL);
LIB_DECLARE_MSG(LibMsg_Memory_Overflow);
LIB_DECLARE_MSG(repAssertionFailed);
LIB_DECLARE_MSG(repAssertionFailed1);
LIB_DECLARE_MSG(repUnclassified);
LIB_DECLARE_MSG(LibMsg_Alignment_Error);
LIB_DECLARE_MSG(LibMsg_Memspace_In_Use);
LIB_DECLARE_MSG(LibMsg_No_Memspace);
LIB_DECLARE_MSG(LibMsg_Out_Of_Spaces);
LIB_DECLARE_MSG(LibMsg_Freelist_Corruption);
LIB_DECLARE_MSG(LibMsg_Negative_List_Index);
LIB_DECLARE_MSG(LibMsg_Negative_Bag_Amount);
LIB_DECLARE_MSG(LibMsg_Negative_Bitset_Element);
LIB_DECLARE_MSG(LibMsg_Incompatible_Bags);
LIB_DECLARE_MSG(LibMsg_Incompatible_Sets);
LIB_DECLARE_MSG(LibMsg_Null_Set);
LIB_DECLARE_MSG(LibMsg_Null_Mapping);
LIB_DECLARE_MSG(genrepFileNotFound);
LIB_DECLARE_MSG(genrepParsingAborted);
LIB_DECLARE_MSG(genrepAbortedDueErrors);
LIB_DECLARE_MSG(genrepParsingError);
LIB_DECLARE_MSG(genrepConstantOverflow);
LIB_DECLARE_MSG(genrepNormalExit);
LIB_DECLARE_MSG(genrepVersion);

// A source position. kind: 0 plain, 1 silent, 2 macro expansion, 3 file inclusion.
struct Lib_SourcePosRecord {
  const char* file;
  Int line;
  Int column;
  Int kind;
  Int depth;
  Lib_SourcePosRecord* parent;
  Int sequence;
};
using Lib_SourcePos = Lib_SourcePosRecord*;

using Lib_Reporter = void (*)(const char* toolName, Lib_Severity severity, Lib_SourcePos position,
                              const char* format, va_list arguments);
extern Lib_Reporter repErrorReporter;
extern const char* repToolName;

void repReport(Lib_Msg message, ...);
void repVReport(Lib_Msg message, va_list arguments);
void repReport_with_pos(Lib_Msg message, Lib_SourcePos position, ...);
void repVReport_with_pos(Lib_Msg message, Lib_SourcePos position, va_list arguments);

Lib_SourcePos repCreateSourcePos(Lib_SourcePos parent, const char* file, Int line, Int column, Int kind);

// Number of "error" reports plus fatal reports that reached repPrintLastFatalReport.
Int repNrofErrorsFound();

const char* repGetLastFatalReport();
void repClearLastFatalReport();
void repPrintLastFatalReport();

// Prints and drops every queued message now.
void repPrintDelayed();

// "%s, line %d", or "%s" when line is 0; one static buffer, overwritten by the next call.
const char* _repPrPos(const char* file, Int line);

// The name of a file without its folders, for the assertion texts.
constexpr const char* libBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

// Plain assertion: when cond is false, the fatal "Assertion failed: %s, file %s, line %d".
#define LIB_ASSERT(cond, text)                                                    \
  do {                                                                            \
    if (!(cond)) repReport(repAssertionFailed1, (text), libBaseName(__FILE__), __LINE__); \
  } while (0)

// Check with message: when cond is false, the info "Assertion failed in file %s, line %d", then the
// given fatal descriptor with its arguments, which raises.
#define LIB_CHECK(cond, ...)                                                       \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      repReport(repAssertionFailed, libBaseName(__FILE__), __LINE__);              \
      repReport(__VA_ARGS__);                                                      \
    }                                                                              \
  } while (0)
