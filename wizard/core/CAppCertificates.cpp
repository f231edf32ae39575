// SPDX-License-Identifier: LGPL-2.1-or-later
// The card's certificates: read once from the phone during pairing, kept whole, and
// rewritten into the module's list for every certificate request. The phone's answer is
// little-endian; the module's list travels on the local link and is in host order.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cuchar>
#include <string>

#include "ByteReader.h"
#include "ByteWriter.h"
#include "CApp.h"
#include "Cs16ToMbs.h"
#include "MessageCodes.h"
#include "ResultCodes.h"

using namespace tolvane;

void cs16tombs(char* destination, const char16_t* source, size_t units) {
  std::mbstate_t state{};
  for (size_t i = 0; i < units; ++i) {
    char out[MB_LEN_MAX] = {};
    const size_t n = std::c16rtomb(out, source[i], &state);
    destination[i] = (n == size_t(-1) || n == 0) ? '\0' : out[0];
  }
}

namespace {

struct CertRecord {
  uint8_t type = 0;
  uint32_t nameLength = 0;
  const uint8_t* name = nullptr;
  uint32_t certLength = 0;
  const uint8_t* cert = nullptr;
};

// Reads the next record; false when it does not lie whole within the answer.
bool ReadRecord(ByteReader& reader, CertRecord& rec) {
  return reader.ReadU8(rec.type) && reader.ReadU32LE(rec.nameLength) &&
         reader.ReadBytes(rec.nameLength, rec.name) && reader.ReadU32LE(rec.certLength) &&
         reader.ReadBytes(rec.certLength, rec.cert);
}

uint32_t ExportSize(const CertRecord& rec) { return rec.nameLength / 2 + rec.certLength + 8; }

// The walk both operations share: positions `reader` on the first record and reads the count.
bool StartRecords(ByteReader& reader, uint32_t& count) {
  return reader.Skip(4) && reader.ReadU32LE(count);
}

}  // namespace

uint32_t CApp::GetCertificate() {
  try {
    certCount = 0;
    certExportSize = 0;
    lastError = SendWord(CMD_GET_CERTIFICATES);
    if (lastError != RESULT_OK) return lastError;
    std::vector<uint8_t> plain;
    lastError = ReceiveMessage(FrameRule::CipherBlocks, plain);
    if (lastError != RESULT_OK) return lastError;

    // The answer is kept whole, also when its status is a failure.
    std::free(pCertData);
    pCertData = static_cast<uint8_t*>(std::calloc(plain.size() + 1, 1));
    certDataLength = 0;
    if (pCertData == nullptr) {
      lastError = RESULT_FAIL;
      return lastError;
    }
    if (!plain.empty()) std::memcpy(pCertData, plain.data(), plain.size());
    certDataLength = uint32_t(plain.size());

    ByteReader reader(pCertData, certDataLength);
    uint32_t status = 0;
    if (!reader.ReadU32LE(status)) {
      lastError = RESULT_INVALID_DATA;
      return lastError;
    }
    lastError = status;
    if (status != RESULT_OK && status != RESULT_CERT_UNVERIFIED) return lastError;

    reader = ByteReader(pCertData, certDataLength);
    uint32_t count = 0;
    if (!StartRecords(reader, count)) {
      lastError = RESULT_INVALID_DATA;
      return lastError;
    }
    // An answer whose records run past its end is refused as a whole: no certificate of it
    // reaches the module.
    uint32_t exportSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
      CertRecord rec;
      if (!ReadRecord(reader, rec)) {
        lastError = RESULT_INVALID_DATA;
        return lastError;
      }
      if (rec.type != CERT_TYPE_PRIVATE) exportSize += ExportSize(rec);
    }
    certCount = count;
    certExportSize = exportSize;
    return lastError;
  } catch (...) {
    certCount = 0;
    certExportSize = 0;
    lastError = RESULT_FAIL;
    return lastError;
  }
}

uint32_t CApp::GetAvailableCertificate(uint8_t** out, uint32_t* outLen) {
  *out = nullptr;
  *outLen = 0;
  try {
    const size_t total = size_t(certExportSize) + 4;
    uint8_t* list = static_cast<uint8_t*>(std::calloc(total, 1));
    if (list == nullptr) return RESULT_FAIL;
    *out = list;
    *outLen = uint32_t(total);
    if (certCount == 0) return lastError;

    ByteWriter body(certExportSize);
    uint32_t passedOn = 0;
    ByteReader reader(pCertData, certDataLength);
    uint32_t count = 0;
    if (!StartRecords(reader, count)) return lastError;
    std::u16string units;
    std::string label;
    for (uint32_t i = 0; i < certCount; ++i) {
      CertRecord rec;
      if (!ReadRecord(reader, rec)) break;
      if (rec.type == CERT_TYPE_PRIVATE) continue;
      const uint32_t labelLength = rec.nameLength / 2;
      units.resize(labelLength);
      for (uint32_t u = 0; u < labelLength; ++u) {
        units[u] = char16_t(rec.name[2 * u] | rec.name[2 * u + 1] << 8);
      }
      label.assign(labelLength, '\0');
      cs16tombs(label.data(), units.data(), labelLength);
      body.U32Host(labelLength).Bytes(label.data(), labelLength);
      body.U32Host(rec.certLength).Bytes(rec.cert, rec.certLength);
      ++passedOn;
    }
    // The walk was checked when the answer arrived; the size check keeps the copy inside
    // the buffer all the same.
    if (body.Size() != 0 && body.Size() <= certExportSize) {
      std::memcpy(list + 4, body.Data().data(), body.Size());
    }
    std::memcpy(list, &passedOn, 4);
    return lastError;
  } catch (...) {
    // A list cut short must not go out as a success: the caller gets no list and a failure
    // (the object's last result stays as it was for the next request).
    std::free(*out);
    *out = nullptr;
    *outLen = 0;
    return RESULT_FAIL;
  }
}
