// Reports: formatting, the last fatal report, counters, source positions and the default reporter.
//
// A fatal or internal-error report stores its text (at most 199 characters) and raises the
// descriptor's address. Every other report gets a position (an empty one when the caller gave none),
// goes to repErrorReporter and is counted under its severity. The default reporter keeps the message
// in a queue in the memory space "stdReport"; the queue prints at exit in position order
// (report_print.cpp). Fatal reports are counted only when they are printed.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libstd/util.h"
#include "report_internal.h"

namespace {

constexpr std::size_t kMessageBufferSize = 2000;  // a formatted message keeps 1999 characters
constexpr std::size_t kFatalBufferSize = 200;     // the last fatal text keeps 199 characters
constexpr Int kMessageSpaceIncrement = 50000;

char fatal_error_buffer[kFatalBufferSize];
Lib_Memspace messageSpace = nullptr;
Int positionSequence = 0;
Int messageSequence = 0;

bool raises(Int severity) {
  return severity == LibSeverity_Fatal || severity == LibSeverity_InternalError;
}

bool knownSeverity(Int severity) { return severity >= 0 && severity < kRepSeverityCount; }

// Copies text into the fatal buffer, cut to what the buffer holds.
void storeFatalText(const char* text) {
  std::size_t length = strnlen(text, kFatalBufferSize - 1);
  std::memcpy(fatal_error_buffer, text, length);
  fatal_error_buffer[length] = '\0';
}

// Registered with atexit whenever the queue goes from empty to non-empty. Protected blocks that were
// active when exit was called can never receive a raise again, so the printing runs with none.
void printDelayedAtExit() {
  rep_exit_printing = true;
  ___expHandlerDepth___ = 0;
  repPrintDelayed();
}

void stderr_reporter(const char* toolName, Lib_Severity severity, Lib_SourcePos position,
                     const char* format, va_list arguments) {
  LIB_ASSERT(knownSeverity(severity), "Case label out of bounds");
  if (delayed_messages == nullptr) std::atexit(printDelayedAtExit);

  char text[kMessageBufferSize];
  std::vsnprintf(text, sizeof text, format, arguments);

  Lib_Memspace space = repMessageSpace();
  if (position == nullptr) position = repEmptySourcePos();
  auto* message =
      static_cast<RepDelayedMessage*>(memspSignallingMalloc(space, sizeof(RepDelayedMessage)));
  std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(memspSignallingMalloc(space, static_cast<Int>(length + 1)));
  std::memcpy(copy, text, length + 1);
  auto* cell = static_cast<Lib_List>(memspSignallingMalloc(space, sizeof(Lib_ListCell)));

  message->toolName = toolName != nullptr ? toolName : "";
  message->text = copy;
  message->severity = severity;
  message->position = position;
  message->sequence = messageSequence++;
  cell->element = message;
  cell->next = delayed_messages;
  delayed_messages = cell;
}

// Hands text to the reporter as a literal message.
void reportLiteral(Lib_Severity severity, Lib_SourcePos position, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  repErrorReporter(repToolName, severity, position, format, arguments);
  va_end(arguments);
}

}  // namespace

Lib_Reporter repErrorReporter = stderr_reporter;
const char* repToolName = "";
Lib_List delayed_messages = nullptr;
bool rep_exit_printing = false;

Lib_Memspace repMessageSpace() {
  if (messageSpace == nullptr) {
    messageSpace = memspCreate("stdReport", kMessageSpaceIncrement);
    if (messageSpace == nullptr) repReport(LibMsg_Memory_Overflow, kMessageSpaceIncrement);
  }
  return messageSpace;
}

Lib_SourcePos repEmptySourcePos() { return repCreateSourcePos(nullptr, nullptr, 0, 0, 0); }

Lib_SourcePos repCreateSourcePos(Lib_SourcePos parent, const char* file, Int line, Int column,
                                 Int kind) {
  auto* position = static_cast<Lib_SourcePos>(
      memspSignallingMalloc(repMessageSpace(), sizeof(Lib_SourcePosRecord)));
  position->file = file;
  position->line = line;
  position->column = column;
  position->kind = kind;
  position->depth = parent != nullptr ? parent->depth + 1 : 0;
  position->parent = parent;
  position->sequence = positionSequence++;
  return position;
}

void repVReport(Lib_Msg message, va_list arguments) {
  LIB_ASSERT(knownSeverity(message->severity), "Case label out of bounds");
  if (raises(message->severity)) {
    char text[kMessageBufferSize];
    std::vsnprintf(text, sizeof text, message->text, arguments);
    storeFatalText(text);
    expRaise(message);
  }
  Lib_SourcePos position = repEmptySourcePos();
  repErrorReporter(repToolName, static_cast<Lib_Severity>(message->severity), position,
                   message->text, arguments);
  type_descriptors[message->severity].counter++;
}

void repVReport_with_pos(Lib_Msg message, Lib_SourcePos position, va_list arguments) {
  // Without a position this is an ordinary report.
  if (position == nullptr) {
    repVReport(message, arguments);
    return;
  }
  LIB_ASSERT(knownSeverity(message->severity), "Case label out of bounds");
  if (raises(message->severity)) {
    char text[kMessageBufferSize];
    std::vsnprintf(text, sizeof text, message->text, arguments);
    char located[kFatalBufferSize];
    std::snprintf(located, sizeof located, "%s:  %s", _repPrPos(position->file, position->line),
                  text);
    storeFatalText(located);
    expRaise(message);
  }
  repErrorReporter(repToolName, static_cast<Lib_Severity>(message->severity), position,
                   message->text, arguments);
  type_descriptors[message->severity].counter++;
}

void repReport(Lib_Msg message, ...) {
  va_list arguments;
  va_start(arguments, message);
  repVReport(message, arguments);
  va_end(arguments);
}

void repReport_with_pos(Lib_Msg message, Lib_SourcePos position, ...) {
  va_list arguments;
  va_start(arguments, position);
  repVReport_with_pos(message, position, arguments);
  va_end(arguments);
}

Int repNrofErrorsFound() {
  return type_descriptors[LibSeverity_Error].counter + type_descriptors[LibSeverity_Fatal].counter;
}

const char* repGetLastFatalReport() { return fatal_error_buffer; }

void repClearLastFatalReport() { fatal_error_buffer[0] = '\0'; }

void repPrintLastFatalReport() {
  Lib_SourcePos position = repEmptySourcePos();
  reportLiteral(LibSeverity_Fatal, position, "%s", fatal_error_buffer);
  type_descriptors[LibSeverity_Fatal].counter++;
}

void repUnhandledRaise() {
  // A raise from inside this path (the reporter itself running out of memory, say) must not come
  // back here for ever: the second time the text is printed at once instead of queued.
  static bool ending = false;
  if (!ending) {
    ending = true;
    repPrintLastFatalReport();
  } else {
    repPrintImmediately(repToolName, LibSeverity_Fatal, fatal_error_buffer);
    type_descriptors[LibSeverity_Fatal].counter++;
  }
  if (rep_exit_printing) {
    // exit is already running (the raise came from the exit-time printing or later); calling it
    // again is undefined, so finish the printing here and leave with the same status.
    repPrintDelayed();
    std::fflush(nullptr);
    _exit(255);
  }
  std::exit(255);
}
