// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_Attributes.h"

#include <cstring>

#include "RuvoPKCS11_TraceNames.h"

void FillBooleanValue(CK_ATTRIBUTE_TYPE type, CK_BBOOL byte, OwnedAttribute& attribute) {
  FillByteArrayValue(type, &byte, sizeof(byte), attribute);
}

void FillUlongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG number, OwnedAttribute& attribute) {
  FillByteArrayValue(type, &number, sizeof(number), attribute);
}

void FillByteArrayValue(CK_ATTRIBUTE_TYPE type, const void* bytes, size_t length,
                        OwnedAttribute& attribute) {
  attribute.type = type;
  const auto* b = static_cast<const uint8_t*>(bytes);
  if (b && length) {
    attribute.bytes.assign(b, b + length);
  } else {
    attribute.bytes.clear();
  }
}

void FillUlongArrayValue(CK_ATTRIBUTE_TYPE type, const CK_ULONG* numbers, size_t byteLength,
                         OwnedAttribute& attribute) {
  FillByteArrayValue(type, numbers, byteLength, attribute);
}

const OwnedAttribute* FindAttribute(const AttributeList& attributes, CK_ATTRIBUTE_TYPE type) {
  for (const OwnedAttribute& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

bool CompareTemplates(const AttributeList& search, const AttributeList& object) {
  for (const OwnedAttribute& wanted : search) {
    const OwnedAttribute* held = FindAttribute(object, wanted.type);
    if (held == nullptr || held->bytes != wanted.bytes) return false;
  }
  return true;
}

CK_RV GetTemplateValues(const AttributeList& object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& asked = pTemplate[i];
    TraceAttribute(asked.type);
    const OwnedAttribute* held = FindAttribute(object, asked.type);
    if (held == nullptr) {
      asked.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (asked.pValue == nullptr) {
      asked.ulValueLen = held->bytes.size();
    } else if (asked.ulValueLen >= held->bytes.size()) {
      if (!held->bytes.empty()) std::memcpy(asked.pValue, held->bytes.data(), held->bytes.size());
      asked.ulValueLen = held->bytes.size();
    } else {
      asked.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    }
  }
  return rv;
}
