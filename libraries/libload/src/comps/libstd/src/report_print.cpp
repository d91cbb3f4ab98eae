// The exit-time printer of the default reporter.
//
// The queue prints at exit in position order: messages at equal positions in the order they were
// reported, others by stdSourcePosLessEq. A message with a file shows the source line it points at
// (once for several messages on the same line), a caret under its column, and the chain of
// inclusions and macro expansions that led there (once for several messages with the same parent).
// One source file is kept open between messages, so that messages in position order read each file
// once from start to end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libstd/stdfuncs.h"
#include "libstd/util.h"
#include "report_internal.h"

namespace {

constexpr std::size_t kLineBufferSize = 2000;  // a source line keeps 1999 characters
constexpr std::size_t kShownLineLength = 100;  // longer lines are cut here and get "..."

// The source-line cache.
std::FILE* curfile = nullptr;
char* curfile_name = nullptr;  // malloc'ed copy
Int curfile_pos = 0;           // lines read so far
bool curfile_end = false;
Int curline_length = 0;  // length of the line last shown, as shown
char curline[kLineBufferSize];

// The parent whose inclusion chain was printed last.
Lib_SourcePos cur_parent = nullptr;

// Messages taken from the queue and sorted but not yet printed. Normally emptied by the loop of
// repPrintDelayed; a raise while printing leaves the rest here for the next call.
Lib_List printing = nullptr;

void forgetFile() {
  std::fclose(curfile);
  std::free(curfile_name);
  curfile = nullptr;
  curfile_name = nullptr;
}

void openFile(const char* file) {
  std::FILE* opened = std::fopen(file, "r");
  if (opened == nullptr) return;
  char* name = strdup(file);
  if (name == nullptr) {
    std::fclose(opened);
    return;
  }
  curfile = opened;
  curfile_name = name;
  curfile_pos = 0;
  curfile_end = false;
}

// Reads the next line of the cached file into curline, without its newline. A last line without a
// newline is still a line; the end flag is set by a read that finds nothing left.
void readLine() {
  std::size_t length = 0;
  bool any = false;
  int c;
  while ((c = std::getc(curfile)) != EOF && c != '\n') {
    any = true;
    if (length < kLineBufferSize - 1) curline[length++] = static_cast<char>(c);
  }
  curline[length] = '\0';
  if (c == EOF && !any) curfile_end = true;
  curfile_pos++;
}

// Shows the source line of position (a line number of 1 or more in a named file), unless the cache
// shows that it was the line shown last.
void showSourceLine(Lib_SourcePos position) {
  bool sameFile = curfile != nullptr && std::strcmp(curfile_name, position->file) == 0;
  if (sameFile && curfile_pos == position->line) return;
  if (curfile != nullptr && (!sameFile || curfile_pos > position->line)) forgetFile();
  if (curfile == nullptr) openFile(position->file);
  if (curfile == nullptr) return;
  while (curfile_pos < position->line && !curfile_end) readLine();
  if (curfile_end) return;

  if (std::strlen(curline) >= kShownLineLength) std::strcpy(curline + kShownLineLength, "...");
  curline_length = static_cast<Int>(std::strlen(curline));
  for (char* p = curline; *p != '\0'; ++p)
    if (*p == '\t') *p = ' ';
  SystemLog("\n");
  SystemLog("###\n");
  SystemLog("### %s\n", curline);
  SystemLog("###\n");
}

void showCaret(Lib_SourcePos position) {
  if (curfile == nullptr || curfile_end) return;
  if (position->column < 1 || position->column > curline_length) return;
  SystemLog("### %*s^\n", static_cast<int>(position->column - 1), "");
}

void printChainFrom(Lib_SourcePos position) {
  if (position == nullptr) return;
  printChainFrom(position->parent);
  const char* prefix = nullptr;
  switch (position->kind) {
    case 0: prefix = "In "; break;
    case 1: return;  // silent
    case 2: prefix = "In macro expanded at "; break;
    case 3: prefix = "In file included at "; break;
    default: LIB_ASSERT(false, "Case label out of bounds"); return;
  }
  SystemLog("--> %s%s\n", prefix, _repPrPos(position->file, position->line));
}

// Prints the chain of parent, outermost first, unless it was the chain printed last.
void printChain(Lib_SourcePos parent) {
  if (parent == cur_parent) return;
  cur_parent = parent;
  printChainFrom(parent);
}

void printMessage(const char* toolName, Lib_Severity severity, Lib_SourcePos position,
                  const char* text) {
  const char* name = type_descriptors[severity].name;
  if (position->file == nullptr) {
    printChain(position->parent);
    SystemLog("%s %-8s: %s\n", toolName, name, text);
    return;
  }
  // Line 0 (or less) names no line: only the file is shown, in the message line.
  if (position->line >= 1) {
    showSourceLine(position);
    showCaret(position);
  }
  printChain(position->parent);
  SystemLog("%s %-8s: %s:  %s\n", toolName, name, _repPrPos(position->file, position->line), text);
}

Bool messageLessEq(Pointer a, Pointer b) {
  auto* x = static_cast<RepDelayedMessage*>(a);
  auto* y = static_cast<RepDelayedMessage*>(b);
  if (stdSourcePosEqual(x->position, y->position)) return x->sequence <= y->sequence;
  return stdSourcePosLessEq(x->position, y->position);
}

}  // namespace

void repPrintImmediately(const char* toolName, Lib_Severity severity, const char* text) {
  SystemLog("%s %-8s: %s\n", toolName != nullptr ? toolName : "", type_descriptors[severity].name,
            text);
}

void repPrintDelayed() {
  Lib_List list = delayed_messages;
  delayed_messages = nullptr;
  if (printing != nullptr) {
    if (list != nullptr) listConcat(list, printing);
    else list = printing;
    printing = nullptr;
  }
  listSort(&list, messageLessEq);

  printing = list;
  while (printing != nullptr) {
    Lib_List cell = printing;
    printing = cell->next;
    RepDelayedMessage message = *static_cast<RepDelayedMessage*>(cell->element);
    memspFastFree(cell->element, sizeof(RepDelayedMessage));
    listFree(cell);
    printMessage(message.toolName, message.severity, message.position, message.text);
  }
}

const char* _repPrPos(const char* file, Int line) {
  static char buffer[1000];
  if (file == nullptr) file = "";
  if (line != 0)
    std::snprintf(buffer, sizeof buffer, "%s, line %d", file, static_cast<int>(line));
  else
    std::snprintf(buffer, sizeof buffer, "%s", file);
  return buffer;
}
