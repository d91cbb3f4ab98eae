// The messages of the loader library.
#include "libOF/messages.h"

// Each entry binds a message id to a severity and a format string; its %d and %s conversions take
// the arguments given when the message is reported.
LIB_DEFINE_MSG(LdLibMsg_AncientFormat, LibSeverity_Fatal, "Old generation object format (SDK 1.0 and lower)");
LIB_DEFINE_MSG(LdLibMsg_WrongMagic, LibSeverity_Fatal, "Wrong magic number detected");
// This message and the next take two integers, in the order they appear in the format.
LIB_DEFINE_MSG(LdLibMsg_Old_Format_Version, LibSeverity_Fatal, "Old version encountered in object module: %d iso. %d");
LIB_DEFINE_MSG(LdLibMsg_Unknown_Format_Version, LibSeverity_Fatal,
               "Unknown version encountered in object module: %d iso. %d");
LIB_DEFINE_MSG(LdLibMsg_Inconsistent_Lifetimes, LibSeverity_Fatal,
               "Inconsistent lifetime dependencies encountered in object module");
// The %s takes the name of the section whose bytes the section units leave partly uncovered.
LIB_DEFINE_MSG(LdLibMsg_Uncovered_Sections, LibSeverity_Fatal, "Section %s not completely covered by sectionunits");
LIB_DEFINE_MSG(LdLibMsg_Output_Failed, LibSeverity_Fatal, "Failure writing output file");
LIB_DEFINE_MSG(LdLibMsg_Open_Failed, LibSeverity_Fatal, "Failure opening output file %s");
LIB_DEFINE_MSG(LdLibMsg_InvalidModule, LibSeverity_Fatal, "Invalid object module");
LIB_DEFINE_MSG(LdLibMsg_Non_Permanent_DefSection, LibSeverity_Fatal, "Default section life time should be 'permanent");
LIB_DEFINE_MSG(LdLibMsg_Non_Permanent_StartSym, LibSeverity_Fatal,
               "Start symbol %s should not refer to non 'permanent' section");
LIB_DEFINE_MSG(LdLibMsg_NotSupported, LibSeverity_Fatal, "Not supported: %s");
LIB_DEFINE_MSG(LdLibMsg_Input_Failed, LibSeverity_Fatal, "Reading object file failed: %s");
// The only message here of severity Error rather than Fatal; it takes the unit alignment as an
// int, then the section name.
LIB_DEFINE_MSG(LdLibMsg_TooLargeSUAlign4Section, LibSeverity_Error,
               "Section unit alignment %d would push alignment of section %s over 16k boundary");
