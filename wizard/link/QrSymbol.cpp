// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QrSymbol.h"

#include <openssl/crypto.h>
#include <qrencode.h>

#include <memory>

#include "QrRaster.h"

namespace tolvane {

namespace {
// The modules spell the pairing code: wiped before the symbol is freed.
struct QrFree {
  void operator()(QRcode* q) const {
    if (q && q->data && q->width > 0) OPENSSL_cleanse(q->data, size_t(q->width) * size_t(q->width));
    QRcode_free(q);
  }
};
}  // namespace

bool EncodeQrRaster(const std::string& text, std::vector<uint8_t>& raster, unsigned& modules) {
  raster.clear();
  modules = 0;
  std::unique_ptr<QRcode, QrFree> symbol(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_H));
  if (!symbol || symbol->width <= 0 || symbol->data == nullptr) return false;
  modules = unsigned(symbol->width);
  raster = MakeQrRaster(symbol->data, modules);
  return true;
}

}  // namespace tolvane
