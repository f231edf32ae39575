// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RuvoPKCS11_TraceNames.h"

#include <cstdio>

// Turns result codes and attribute types into names and writes them as text lines to an optional
// trace stream. Two constant tables are searched by Lookup, the two Get functions format the name
// they find into a caller's buffer, and the three Trace functions pass finished lines to Write.
// All of them share this one stream pointer: while it is null the Trace functions return before
// any formatting, so an entry point can call them unconditionally. Nothing here takes a lock or
// opens or closes the stream.
FILE* pDebugFile = nullptr;

namespace {

// One row of either table below. Result codes and attribute types are both CK_ULONG values, so the
// same row type and the same search serve both. The names are string literals, valid for as long
// as the module is loaded.
struct NamedValue {
  CK_ULONG number;
  const char* name;
};

// The result codes that have a name of their own; every other value is "CKR_UNKNOWN_ERROR".
const NamedValue kResultNames[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
};

// The attribute types of the standard's version 2.40, and CKA_UNIQUE_ID. Six names end in a
// lower-case letter, exactly as earlier traces wrote them.
const NamedValue kAttributeNames[] = {
    {CKA_UNIQUE_ID, "CKA_UNIQUE_ID"},
    {0, "CKA_CLASS"},
    {1, "CKA_TOKEn"},
    {2, "CKA_PRIVATE"},
    {3, "CKA_LABEL"},
    {0x10, "CKA_APPLICATIOn"},
    {0x11, "CKA_VALUE"},
    {0x12, "CKA_OBJECT_ID"},
    {0x80, "CKA_CERTIFICATE_TYPE"},
    {0x81, "CKA_ISSUER"},
    {0x82, "CKA_SERIAL_NUMBER"},
    {0x83, "CKA_AC_ISSUER"},
    {0x84, "CKA_OWNER"},
    {0x85, "CKA_ATTR_TYPES"},
    {0x86, "CKA_TRUSTED"},
    {0x87, "CKA_CERTIFICATE_CATEGORY"},
    {0x88, "CKA_JAVA_MIDP_SECURITY_DOMAIn"},
    {0x89, "CKA_URL"},
    {0x8a, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
    {0x8b, "CKA_HASH_OF_ISSUER_PUBLIC_KEY"},
    {0x8c, "CKA_NAME_HASH_ALGORITHM"},
    {0x90, "CKA_CHECK_VALUE"},
    {0x100, "CKA_KEY_TYPE"},
    {0x101, "CKA_SUBJECT"},
    {0x102, "CKA_ID"},
    {0x103, "CKA_SENSITIVE"},
    {0x104, "CKA_ENCRYPT"},
    {0x105, "CKA_DECRYPT"},
    {0x106, "CKA_WRAP"},
    {0x107, "CKA_UNWRAP"},
    {0x108, "CKA_SIGn"},
    {0x109, "CKA_SIGN_RECOVER"},
    {0x10a, "CKA_VERIFY"},
    {0x10b, "CKA_VERIFY_RECOVER"},
    {0x10c, "CKA_DERIVE"},
    {0x110, "CKA_START_DATE"},
    {0x111, "CKA_END_DATE"},
    {0x120, "CKA_MODULUS"},
    {0x121, "CKA_MODULUS_BITS"},
    {0x122, "CKA_PUBLIC_EXPONENT"},
    {0x123, "CKA_PRIVATE_EXPONENT"},
    {0x124, "CKA_PRIME_1"},
    {0x125, "CKA_PRIME_2"},
    {0x126, "CKA_EXPONENT_1"},
    {0x127, "CKA_EXPONENT_2"},
    {0x128, "CKA_COEFFICIENT"},
    {0x129, "CKA_PUBLIC_KEY_INFO"},
    {0x130, "CKA_PRIME"},
    {0x131, "CKA_SUBPRIME"},
    {0x132, "CKA_BASE"},
    {0x133, "CKA_PRIME_BITS"},
    {0x134, "CKA_SUB_PRIME_BITS"},
    {0x160, "CKA_VALUE_BITS"},
    {0x161, "CKA_VALUE_LEn"},
    {0x162, "CKA_EXTRACTABLE"},
    {0x163, "CKA_LOCAL"},
    {0x164, "CKA_NEVER_EXTRACTABLE"},
    {0x165, "CKA_ALWAYS_SENSITIVE"},
    {0x166, "CKA_KEY_GEN_MECHANISM"},
    {0x170, "CKA_MODIFIABLE"},
    {0x171, "CKA_COPYABLE"},
    {0x172, "CKA_DESTROYABLE"},
    {0x180, "CKA_EC_PARAMS"},
    {0x181, "CKA_EC_POINT"},
    {0x200, "CKA_SECONDARY_AUTH"},
    {0x201, "CKA_AUTH_PIN_FLAGS"},
    {0x202, "CKA_ALWAYS_AUTHENTICATE"},
    {0x210, "CKA_WRAP_WITH_TRUSTED"},
    {0x220, "CKA_OTP_FORMAT"},
    {0x221, "CKA_OTP_LENGTH"},
    {0x222, "CKA_OTP_TIME_INTERVAL"},
    {0x223, "CKA_OTP_USER_FRIENDLY_MODE"},
    {0x224, "CKA_OTP_CHALLENGE_REQUIREMENT"},
    {0x225, "CKA_OTP_TIME_REQUIREMENT"},
    {0x226, "CKA_OTP_COUNTER_REQUIREMENT"},
    {0x227, "CKA_OTP_PIN_REQUIREMENT"},
    {0x22A, "CKA_OTP_USER_IDENTIFIER"},
    {0x22B, "CKA_OTP_SERVICE_IDENTIFIER"},
    {0x22C, "CKA_OTP_SERVICE_LOGO"},
    {0x22D, "CKA_OTP_SERVICE_LOGO_TYPE"},
    {0x22E, "CKA_OTP_COUNTER"},
    {0x22F, "CKA_OTP_TIME"},
    {0x250, "CKA_GOSTR3410_PARAMS"},
    {0x251, "CKA_GOSTR3411_PARAMS"},
    {0x252, "CKA_GOST28147_PARAMS"},
    {0x300, "CKA_HW_FEATURE_TYPE"},
    {0x301, "CKA_RESET_ON_INIT"},
    {0x302, "CKA_HAS_RESET"},
    {0x400, "CKA_PIXEL_X"},
    {0x401, "CKA_PIXEL_Y"},
    {0x402, "CKA_RESOLUTIOn"},
    {0x403, "CKA_CHAR_ROWS"},
    {0x404, "CKA_CHAR_COLUMNS"},
    {0x405, "CKA_COLOR"},
    {0x406, "CKA_BITS_PER_PIXEL"},
    {0x480, "CKA_CHAR_SETS"},
    {0x481, "CKA_ENCODING_METHODS"},
    {0x482, "CKA_MIME_TYPES"},
    {0x500, "CKA_MECHANISM_TYPE"},
    {0x501, "CKA_REQUIRED_CMS_ATTRIBUTES"},
    {0x502, "CKA_DEFAULT_CMS_ATTRIBUTES"},
    {0x503, "CKA_SUPPORTED_CMS_ATTRIBUTES"},
    {CKA_WRAP_TEMPLATE, "CKA_WRAP_TEMPLATE"},
    {CKA_UNWRAP_TEMPLATE, "CKA_UNWRAP_TEMPLATE"},
    {CKA_DERIVE_TEMPLATE, "CKA_DERIVE_TEMPLATE"},
    {CKA_ALLOWED_MECHANISMS, "CKA_ALLOWED_MECHANISMS"},
};

// A linear search in table order, so the rows need not be sorted and the first of two equal
// numbers would win. N is deduced from the array itself, so a row added to a table is searched
// without a count to update. Null means that the number is not listed; each caller then picks its
// own fallback text.
template <size_t N>
const char* Lookup(const NamedValue (&table)[N], CK_ULONG number) {
  for (const NamedValue& entry : table) {
    if (entry.number == number) return entry.name;
  }
  return nullptr;
}

// Puts the text out as it stands: fputs does not interpret it, so a percent sign in a name or
// message is harmless. It adds no line end, which must already be in the text.
void Write(const char* text) {
  if (pDebugFile == nullptr) return;
  std::fputs(text, pDebugFile);
  // Pushes the line out of the stdio buffer at once, so that it is not lost if the application
  // crashes in the next call.
  std::fflush(pDebugFile);
}

}  // namespace

// Formats without looking at the trace stream, so it also works while tracing is off. The text has
// no line end; TraceLine adds it when the call comes from TraceResult.
void GetCKR_ErrorName(const char* functionName, CK_RV rv, char* buffer) {
  const char* name = Lookup(kResultNames, rv);
  // For C_Login with 0xA0 this gives "C_Login: 0x000000A0 -> CKR_PIN_INCORRECT". Eight digits are
  // the least printed, and a larger CK_ULONG value takes more. snprintf cuts an overlong text and
  // still terminates it.
  std::snprintf(buffer, kTraceBufferSize, "%s: 0x%08lX -> %s", functionName, rv,
                name ? name : "CKR_UNKNOWN_ERROR");
}

// Unlike the result text, this one begins with a tab and carries its own line end, so it must go
// to Write and not through TraceLine.
void GetAttribute_Name(CK_ATTRIBUTE_TYPE type, char* buffer) {
  const char* name = Lookup(kAttributeNames, type);
  // The table is asked first, so the vendor bit matters only for types it does not list. For
  // example, 0x80000001 is not listed but has the top bit set and is named CKA_VENDOR_DEFINED,
  // while 0x102 is found as CKA_ID and never gets here.
  if (name == nullptr) name = (type & CKA_VENDOR_DEFINED) ? "CKA_VENDOR_DEFINED" : "CKR_UNKNOWN_ATTRIBUTE";
  std::snprintf(buffer, kTraceBufferSize, "\t0x%08lX -> %s\r\n", type, name);
}

void TraceLine(const char* text) {
  if (pDebugFile == nullptr) return;
  char line[kTraceBufferSize] = {};
  // The line end counts towards the 260 bytes: a text of up to 257 characters fits with its two
  // line end characters and the terminating zero, and a longer one is cut.
  std::snprintf(line, sizeof(line), "%s\r\n", text);
  Write(line);
}

// Formats into a local buffer and hands it to TraceLine, which copies it once more to add the line
// end. The null check comes first to spare the table search when nobody is tracing.
void TraceResult(const char* functionName, CK_RV rv) {
  if (pDebugFile == nullptr) return;
  char buffer[kTraceBufferSize] = {};
  GetCKR_ErrorName(functionName, rv, buffer);
  TraceLine(buffer);
}

void TraceAttribute(CK_ATTRIBUTE_TYPE type) {
  if (pDebugFile == nullptr) return;
  char buffer[kTraceBufferSize] = {};
  GetAttribute_Name(type, buffer);
  // Write and not TraceLine, since the buffer already ends in a line break and a second one would
  // leave an empty line.
  Write(buffer);
}
