// SPDX-License-Identifier: LGPL-2.1-or-later
// The compiled-in pictures: raw RGBA GdkPixdata blobs generated from the SVG sources
// beside this file. NAME_length is the length handed to Gdk::Pixbuf::create_from_inline.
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
}

#undef TOLVANE_PICTURE
