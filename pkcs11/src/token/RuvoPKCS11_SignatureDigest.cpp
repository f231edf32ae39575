// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_SignatureDigest.h"

#include "token/RuvoPKCS11_Mechanisms.h"

namespace {

struct DigestFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

}  // namespace

// Any hash already running is dropped first. The mechanism is kept by address, so it must outlive
// the operation, as the rows of the constant table do.
bool SignatureDigest::Start(const SIGN_MECHANISM& mechanism) {
  Reset();
  if (mechanism.digestName == nullptr) return false;
  std::unique_ptr<EVP_MD, DigestFree> md(EVP_MD_fetch(nullptr, mechanism.digestName, nullptr));
  context_.reset(EVP_MD_CTX_new());
  if (!md || !context_ || EVP_DigestInit_ex(context_.get(), md.get(), nullptr) != 1) {
    Reset();
    return false;
  }
  // Set only once the context is ready, so mechanism_ is non-null whenever context_ is; Finish
  // relies on that.
  mechanism_ = &mechanism;
  return true;
}

bool SignatureDigest::Update(const uint8_t* data, size_t length) {
  if (!context_) return false;
  // An empty part succeeds without reaching OpenSSL, so `data` may be null then.
  return length == 0 || EVP_DigestUpdate(context_.get(), data, length) == 1;
}

bool SignatureDigest::Finish(std::vector<uint8_t>& out) {
  out.clear();
  if (!context_) return false;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length must match the table, because the prefix already states it inside the DER.
  const bool done = EVP_DigestFinal_ex(context_.get(), hash, &length) == 1 &&
                    length == mechanism_->digestLength;
  if (done) {
    out.assign(mechanism_->digestInfoPrefix, mechanism_->digestInfoPrefix + mechanism_->digestInfoPrefixLength);
    out.insert(out.end(), hash, hash + length);
  }
  // A finalised context cannot take more data, so the hash ends here on failure too.
  Reset();
  return done;
}

void SignatureDigest::Reset() {
  context_.reset();
  mechanism_ = nullptr;
}
