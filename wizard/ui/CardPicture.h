// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the user holds the card depends on the phone model: the picture shown after the
// phone has connected is chosen from its description (manufacturer and model).
#pragma once

struct CardPicture {
  const unsigned char* blob;
  unsigned length;
  const char* name;         // accessible name of the picture
  const char* description;  // accessible description: where to hold the card
};

// Case-sensitive substring search: "LGE" or "SAMSUNG SM" -> card at the bottom, else
// "HUAWEI" -> card above the top edge, else card behind the upper part.
CardPicture CardPictureFor(const char* deviceInfo);
