// Shared state of the reporter, between the reporting side (report.cpp), the exit-time printer
// (report_print.cpp) and the exception protocol (exception.cpp). Not part of the public interface.
#pragma once

#include "libstd/list.h"
#include "libstd/memspace.h"
#include "libstd/report.h"

// One row of the severity table: the printed name and how many reports of that severity were made.
struct RepSeverityEntry {
  const char* name;
  Int counter;
};
constexpr Int kRepSeverityCount = 6;
extern RepSeverityEntry type_descriptors[kRepSeverityCount];

// A message kept by the default reporter until it is printed.
struct RepDelayedMessage {
  const char* toolName;
  const char* text;  // private copy in the message space; never released
  Lib_Severity severity;
  Lib_SourcePos position;
  Int sequence;
};

// Queue of RepDelayedMessage, newest first.
extern Lib_List delayed_messages;

// True while the exit-time printing runs (set by the function registered with atexit).
extern bool rep_exit_printing;

// The memory space "stdReport", created on first use. Raises LibMsg_Memory_Overflow when it cannot
// be created.
Lib_Memspace repMessageSpace();

// A position with every field null or 0, in the message space.
Lib_SourcePos repEmptySourcePos();

// The process-ending path of a raise that no protected block receives: prints the last fatal report
// and ends the process with status 255. Never returns.
[[noreturn]] void repUnhandledRaise();

// Prints one message line "%s %-8s: %s\n" through SystemLog, bypassing the queue.
void repPrintImmediately(const char* toolName, Lib_Severity severity, const char* text);
