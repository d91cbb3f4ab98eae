// The message descriptors of the support library and the severity table.
//
// A descriptor is identified by its address, which is also the value raised for a fatal report, so
// every descriptor is one constant global record. The texts are printf formats and are part of the
// library's visible output: they are kept exactly as they are, spacing included.
#include "report_internal.h"

LIB_DEFINE_MSG(repNULL, LibSeverity_Info, "");
LIB_DEFINE_MSG(LibMsg_Memory_Overflow, LibSeverity_Fatal, "Memory overflow: failed on %d bytes");
LIB_DEFINE_MSG(repAssertionFailed, LibSeverity_Info, "Assertion failed in file %s, line %d");
LIB_DEFINE_MSG(repAssertionFailed1, LibSeverity_Fatal, "Assertion failed: %s, file %s, line %d");
LIB_DEFINE_MSG(repUnclassified, LibSeverity_Fatal, "Unclassified problem");
LIB_DEFINE_MSG(LibMsg_Alignment_Error, LibSeverity_Fatal, "Alignment error");
LIB_DEFINE_MSG(LibMsg_Memspace_In_Use, LibSeverity_Fatal, "Memory space to be freed is not in use");
LIB_DEFINE_MSG(LibMsg_No_Memspace, LibSeverity_Fatal,
               "Both specified-and default memspace NULL in malloc");
LIB_DEFINE_MSG(LibMsg_Out_Of_Spaces, LibSeverity_Fatal, "Memspace descriptor pool full");
LIB_DEFINE_MSG(LibMsg_Freelist_Corruption, LibSeverity_Fatal, "Freelist corruption");
LIB_DEFINE_MSG(LibMsg_Negative_List_Index, LibSeverity_Fatal,
               "Attempt to perform list lookup via negative index (%d)");
LIB_DEFINE_MSG(LibMsg_Negative_Bag_Amount, LibSeverity_Fatal,
               "Attempt to insert into or remove negative element from bag (%d)");
LIB_DEFINE_MSG(LibMsg_Negative_Bitset_Element, LibSeverity_Fatal,
               "Attempt to insert negative element into bitset (%d)");
LIB_DEFINE_MSG(LibMsg_Incompatible_Bags, LibSeverity_Fatal,
               "Binary operation attempt on incompatible bags");
LIB_DEFINE_MSG(LibMsg_Incompatible_Sets, LibSeverity_Fatal,
               "Binary operation attempt on incompatible sets");
LIB_DEFINE_MSG(LibMsg_Null_Set, LibSeverity_Fatal, "Attempt to operate on NULL set");
LIB_DEFINE_MSG(LibMsg_Null_Mapping, LibSeverity_Fatal, "Attempt to operate on NULL mapping");
LIB_DEFINE_MSG(genrepFileNotFound, LibSeverity_Fatal, "File %s could not be found");
LIB_DEFINE_MSG(genrepParsingAborted, LibSeverity_Fatal, "Parsing aborted");
LIB_DEFINE_MSG(genrepAbortedDueErrors, LibSeverity_Fatal, "%s aborted due to errors");
LIB_DEFINE_MSG(genrepParsingError, LibSeverity_Error, "Parsing error near '%s' (%s)");
LIB_DEFINE_MSG(genrepConstantOverflow, LibSeverity_Error, "Constant %s overflows");
LIB_DEFINE_MSG(genrepNormalExit, LibSeverity_Info, "Completed without errors");
LIB_DEFINE_MSG(genrepVersion, LibSeverity_Info, "%s");

// Indexed by Lib_Severity. The names are printed padded to 8 characters; "warning " carries its own
// trailing blank.
RepSeverityEntry type_descriptors[kRepSeverityCount] = {
    {"info", 0},  {"language conformance", 0}, {"warning ", 0},
    {"error", 0}, {"fatal", 0},                {"internal error", 0},
};
