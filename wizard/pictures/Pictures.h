// SPDX-License-Identifier: LGPL-2.1-or-later
// The compiled-in pictures: raw RGBA GdkPixdata blobs generated from the SVG sources
// beside this file, each also at twice its size (<name>_2x_inline). NAME_length is the length handed to Gdk::Pixbuf::create_from_inline.
#pragma once

#define TOLVANE_PICTURE(name)                 \
  extern const unsigned char name[];          \
  extern const unsigned int name##_length;

extern "C" {
TOLVANE_PICTURE(android_inline)
TOLVANE_PICTURE(nfc_inline)
TOLVANE_PICTURE(firefox_inline)
TOLVANE_PICTURE(logo_inline)
TOLVANE_PICTURE(gplay_inline)
TOLVANE_PICTURE(wifi_inline)
TOLVANE_PICTURE(usb_inline)
TOLVANE_PICTURE(usb_wait_inline)
TOLVANE_PICTURE(ruvo_bottom_inline)
TOLVANE_PICTURE(ruvo_top_inline)
TOLVANE_PICTURE(ruvo_up_inline)
TOLVANE_PICTURE(nonewin_inline)
TOLVANE_PICTURE(checkingwin_inline)
TOLVANE_PICTURE(checkedwin_inline)
TOLVANE_PICTURE(errorwin_inline)
TOLVANE_PICTURE(android_2x_inline)
TOLVANE_PICTURE(nfc_2x_inline)
TOLVANE_PICTURE(firefox_2x_inline)
TOLVANE_PICTURE(logo_2x_inline)
TOLVANE_PICTURE(gplay_2x_inline)
TOLVANE_PICTURE(wifi_2x_inline)
TOLVANE_PICTURE(usb_2x_inline)
TOLVANE_PICTURE(usb_wait_2x_inline)
TOLVANE_PICTURE(ruvo_bottom_2x_inline)
TOLVANE_PICTURE(ruvo_top_2x_inline)
TOLVANE_PICTURE(ruvo_up_2x_inline)
TOLVANE_PICTURE(nonewin_2x_inline)
TOLVANE_PICTURE(checkingwin_2x_inline)
TOLVANE_PICTURE(checkedwin_2x_inline)
TOLVANE_PICTURE(errorwin_2x_inline)
}

// The blob of `blob`'s picture at twice its size (for a scale factor of 2), with its length
// in `length`; null for a blob that has none.
const unsigned char* DoubleSizeOf(const unsigned char* blob, unsigned* length);

#undef TOLVANE_PICTURE
