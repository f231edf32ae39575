// SPDX-License-Identifier: LGPL-2.1-or-later
// Object attributes: the fillers that build them, the search match and the attribute read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "token/RuvoPKCS11_StateRecords.h"

void FillBooleanValue(CK_ATTRIBUTE_TYPE type, CK_BBOOL byte, OwnedAttribute& attribute);
void FillUlongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG number, OwnedAttribute& attribute);
void FillByteArrayValue(CK_ATTRIBUTE_TYPE type, const void* bytes, size_t length,
                        OwnedAttribute& attribute);
void FillUlongArrayValue(CK_ATTRIBUTE_TYPE type, const CK_ULONG* numbers, size_t byteLength,
                         OwnedAttribute& attribute);

// The object's first attribute of that type, or none.
const OwnedAttribute* FindAttribute(const AttributeList& attributes, CK_ATTRIBUTE_TYPE type);

// True when every attribute of the template is held by the object with the same bytes.
bool CompareTemplates(const AttributeList& search, const AttributeList& object);

// The attribute read of C_GetAttributeValue: fills each requested attribute (or its length)
// and returns the contribution of the last one that had one, or CKR_OK.
CK_RV GetTemplateValues(const AttributeList& object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
