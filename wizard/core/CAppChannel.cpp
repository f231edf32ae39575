// SPDX-License-Identifier: LGPL-2.1-or-later
// The secure channel to the phone: AES-256-CBC with the pairing key, IV = the key's first
// 16 bytes, PKCS#7 padding; every message travels as {u32 LE length, ciphertext}.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ByteWriter.h"
#include "CApp.h"
#include "CInterface.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "MallocBytes.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// Lets the unique_ptr below free the context, so the early returns in Encrypt and Decrypt need no
// cleanup of their own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;


}  // namespace

// Must run before the first Encrypt or Decrypt. `key` has to point to at least 16 readable bytes
// whatever `len` says, because the IV copy does not look at `len`. Bytes beyond 32 are ignored.
void CApp::SetSharedKey(const uint8_t* key, uint32_t len) {
  if (len > sizeof(sharedKey)) len = sizeof(sharedKey);
  std::memcpy(sharedKey, key, len);
  std::memcpy(iv, key, sizeof(iv));
}

// Each call starts again from the same key and IV, so messages do not depend on one another or on
// their order. `outLen` is written only once ciphertext exists: callers set it to 0 first.
uint32_t CApp::Encrypt(const uint8_t* plain, uint32_t len, uint8_t** out, uint32_t* outLen) {
  try {
    *out = static_cast<uint8_t*>(std::calloc(size_t(len) + 16, 1));
    if (*out == nullptr) return RESULT_FAIL;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return RESULT_OK;
    // A cipher failure still answers 0: callers tell it by the ciphertext length.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, sharedKey, iv) != 1) {
      return RESULT_OK;
    }
    // Padding adds 1 to 16 bytes, which the 16 spare bytes of the buffer cover. For a 4-byte
    // command the update writes 0 bytes and the final step 16; for 16 bytes of input they write 16
    // and 16.
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), *out, &written, plain, int(len)) != 1) return RESULT_OK;
    *outLen = uint32_t(written);
    int last = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), *out + written, &last) != 1) return RESULT_OK;
    *outLen += uint32_t(last);
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}

uint32_t CApp::Decrypt(const uint8_t* cipher, uint32_t len, uint8_t** out, uint32_t* outLen) {
  try {
    // One spare byte so that a zero-length request still gets a buffer of its own.
    *out = static_cast<uint8_t*>(std::calloc(size_t(len) + 1, 1));
    if (*out == nullptr) return RESULT_INVALID_DATA;
    // Padded CBC output is never empty and always whole blocks, so other lengths are refused
    // before the cipher is set up.
    if (len == 0 || len % 16 != 0) return RESULT_INVALID_DATA;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return RESULT_INVALID_DATA;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, sharedKey, iv) != 1) {
      return RESULT_INVALID_DATA;
    }
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), *out, &written, cipher, int(len)) != 1) {
      return RESULT_INVALID_DATA;
    }
    *outLen = uint32_t(written);
    // The update holds back the last block until its padding can be checked. For the 16-byte
    // ciphertext of a 4-byte message it writes 0 bytes, and the final step writes the 4. A wrong
    // key usually shows up here, as bad padding.
    int last = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), *out + written, &last) != 1) return RESULT_INVALID_DATA;
    *outLen += uint32_t(last);
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}

// Like ReceiveData, records the transport's result in lastError as well as returning it; without a
// transport that is RESULT_NOT_CONNECTED.
uint32_t CApp::SendData(const uint8_t* data, uint32_t len) {
  try {
    lastError = pInterface ? pInterface->Send(data, len) : RESULT_NOT_CONNECTED;
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

uint32_t CApp::ReceiveData(uint8_t* buf, uint32_t len) {
  try {
    lastError = pInterface ? pInterface->Receive(buf, len) : RESULT_NOT_CONNECTED;
  } catch (...) {
    lastError = RESULT_FAIL;
  }
  return lastError;
}

// An encryption failure is returned without touching lastError; only the transfer itself sets it.
// Callers therefore store the returned code themselves.
uint32_t CApp::SendMessage(const uint8_t* plain, uint32_t len) {
  try {
    uint8_t* raw = nullptr;
    uint32_t cipherLen = 0;
    uint32_t rc = Encrypt(plain, len, &raw, &cipherLen);
    // Takes ownership before `rc` is checked, as Encrypt can leave a buffer behind when it fails.
    MallocBytes cipher(raw);
    if (rc != RESULT_OK) return rc;
    ByteWriter frame(4 + size_t(cipherLen));
    frame.U32LE(cipherLen).Bytes(cipher.get(), cipherLen);
    return SendData(frame.Data().data(), uint32_t(frame.Size()));
  } catch (...) {
    return RESULT_FAIL;
  }
}

// The word goes low byte first whatever the host's byte order: 0x01020304 is sent as 04 03 02 01.
// Encrypted, these 4 bytes become 16, so the frame is 20 bytes long.
uint32_t CApp::SendWord(uint32_t word) {
  const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                            uint8_t(word >> 24)};
  return SendMessage(bytes, sizeof(bytes));
}

uint32_t CApp::ReceiveMessage(FrameRule rule, std::vector<uint8_t>& plain, ReceiveStep* failed) {
  ReceiveStep ignored;
  ReceiveStep& step = failed ? *failed : ignored;
  step = ReceiveStep::Transfer;
  try {
    plain.clear();
    // Every transfer goes through ReceiveData, so that lastError tells the link's fate.
    uint32_t rc = RESULT_OK;
    const ReceiveExactly receive = [this, &rc](void* buf, size_t n) {
      rc = ReceiveData(static_cast<uint8_t*>(buf), uint32_t(n));
      return rc == RESULT_OK;
    };
    const LengthRule shape = [rule](uint32_t n) {
      return rule != FrameRule::CipherBlocks || (n != 0 && n % 16 == 0);
    };
    std::vector<uint8_t> body;
    uint32_t length = 0;
    switch (ReceiveFrame(receive, kMaxPhoneFrame, LengthWord::LittleEndian, shape, body,
                         &length)) {
      case FrameStatus::Ok:
        break;
      case FrameStatus::NoLength:
      case FrameStatus::ShortBody:
        return rc;
      case FrameStatus::Refused:
        if (!shape(length)) step = ReceiveStep::Length;
        // A length beyond any message of the phone (a card's certificates take a few
        // kilobytes) fails like a short receive, before anything is committed to it.
        return RESULT_INVALID_DATA;
      case FrameStatus::NoMemory:
        return RESULT_INVALID_DATA;
    }
    uint8_t* raw = nullptr;
    uint32_t plainLen = 0;
    rc = Decrypt(body.data(), uint32_t(body.size()), &raw, &plainLen);
    MallocBytes decrypted(raw);
    if (rc != RESULT_OK) {
      step = ReceiveStep::Decrypt;
      return rc;
    }
    plain.assign(decrypted.get(), decrypted.get() + plainLen);
    step = ReceiveStep::None;
    return RESULT_OK;
  } catch (...) {
    return RESULT_FAIL;
  }
}
