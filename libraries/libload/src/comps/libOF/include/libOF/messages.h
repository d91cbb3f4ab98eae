// The messages of the loader library.
#pragma once

#include "libstd/report.h"

// Raised when the first eight bytes of the header match kAncientFormatTag. This check runs before
// byte order, magic or version are looked at.
LIB_DECLARE_MSG(LdLibMsg_AncientFormat);
LIB_DECLARE_MSG(LdLibMsg_WrongMagic);
// The two version messages take the file's version and kObjVersion as their arguments. A lower
// version gets the old-format message, a higher one the unknown-format message.
LIB_DECLARE_MSG(LdLibMsg_Old_Format_Version);
LIB_DECLARE_MSG(LdLibMsg_Unknown_Format_Version);
LIB_DECLARE_MSG(LdLibMsg_Inconsistent_Lifetimes);
LIB_DECLARE_MSG(LdLibMsg_Uncovered_Sections);
LIB_DECLARE_MSG(LdLibMsg_Output_Failed);
LIB_DECLARE_MSG(LdLibMsg_Open_Failed);
LIB_DECLARE_MSG(LdLibMsg_InvalidModule);
LIB_DECLARE_MSG(LdLibMsg_Non_Permanent_DefSection);
LIB_DECLARE_MSG(LdLibMsg_Non_Permanent_StartSym);
LIB_DECLARE_MSG(LdLibMsg_NotSupported);
LIB_DECLARE_MSG(LdLibMsg_Input_Failed);
LIB_DECLARE_MSG(LdLibMsg_TooLargeSUAlign4Section);
