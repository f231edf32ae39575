// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CardPicture.h"

#include <cstring>

#include "Pictures.h"

namespace {
// Picks one of three compiled-in pictures, with its placement text, by searching the phone's
// description. The tests run in order, so a text containing both "LGE" and "HUAWEI" gets the
// bottom picture. A null description counts as empty and reaches the last return.
bool Contains(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }
constexpr const char kName[] = "Posición del Ruvo";
}  // namespace

CardPicture CardPictureFor(const char* deviceInfo) {
  const char* text = deviceInfo ? deviceInfo : "";
  if (Contains(text, "LGE") || Contains(text, "SAMSUNG SM")) {
    return {ruvo_bottom_inline, ruvo_bottom_inline_length, kName,
            "Apoye el Ruvo sobre la parte inferior del dispositivo móvil."};
  }
  if (Contains(text, "HUAWEI")) {
    return {ruvo_top_inline, ruvo_top_inline_length, kName,
            "Apoye el Ruvo sobre el borde superior del dispositivo móvil."};
  }
  return {ruvo_up_inline, ruvo_up_inline_length, kName,
          "Apoye el Ruvo detrás de la parte superior del dispositivo móvil."};
}
