#include "QrSymbol.h"

#include <qrencode.h>

#include <memory>

#include "QrRaster.h"

namespace tolvane {

namespace {
struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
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
