// SPDX-License-Identifier: LGPL-2.1-or-later
// Names of result codes and attribute types for the trace stream, and the trace writes.
// The stream (pDebugFile) is null unless something sets it; then nothing is written.
#pragma once
#include <cstddef>
#include <cstdio>

#include "pk11_cryptoki.h"

constexpr size_t kTraceBufferSize = 260;

// The trace stream.
extern FILE* pDebugFile;

// "%s: 0x%08X -> %s": function name, value, the value's CKR_ name. buffer: kTraceBufferSize.
void GetCKR_ErrorName(const char* functionName, CK_RV rv, char* buffer);
// "\t0x%08X -> %s\r\n": type and its CKA_ name. buffer: kTraceBufferSize.
void GetAttribute_Name(CK_ATTRIBUTE_TYPE type, char* buffer);

// Writes `text` and "\r\n", flushed at once.
void TraceLine(const char* text);
// Writes the result line of an entry point.
void TraceResult(const char* functionName, CK_RV rv);
// Writes the line naming an attribute being read.
void TraceAttribute(CK_ATTRIBUTE_TYPE type);
