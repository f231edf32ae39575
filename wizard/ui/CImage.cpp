// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CImage.h"

#include <atkmm/object.h>
#include <gdkmm/general.h>

#include <cstring>
#include <iostream>

#include "Pictures.h"
#include "SecureBytes.h"

// Shows one picture at a time and redraws itself whenever that picture changes. Both SetImage
// overloads drop any earlier raster, store the new pixbuf, ask for a redraw and then resize the
// widget; on_draw later paints what is stored. A raster is the special case: its pixbuf draws
// straight from pixelBuffer, so rasterShown, pixbuf and the buffer must change together, and
// ForgetRaster keeps them in step.
CImage::CImage() { std::memset(pixelBuffer, 0, sizeof(pixelBuffer)); }

CImage::~CImage() { ForgetRaster(); }

// A picture that does not draw from pixelBuffer is left in place, so this can run before every
// replacement.
void CImage::ForgetRaster() {
  if (!rasterShown) return;
  pixbuf.reset();  // nothing may draw from the buffer once it is wiped
  tolvane::WipeSecret(pixelBuffer, sizeof(pixelBuffer));
  rasterShown = false;
}

void CImage::Describe(const Glib::ustring& name, const Glib::ustring& description) {
  auto accessible = get_accessible();
  if (!accessible) return;
  accessible->set_role(Atk::ROLE_IMAGE);
  accessible->set_name(name);
  accessible->set_description(description);
}

// Before the widget is realized there is no window to invalidate; the first draw then picks up the
// stored picture.
void CImage::Redraw() {
  auto window = get_window();
  if (get_realized() && window) {
    Gdk::Rectangle area(0, 0, get_allocated_width(), get_allocated_height());
    window->invalidate_rect(area, false);
  }
}

// With no pixbuf the previous size request stays, so the space in the layout does not collapse.
void CImage::FitTo(Gtk::Align halign, Gtk::Align valign) {
  if (pixbuf) set_size_request(pixbuf->get_width(), pixbuf->get_height());
  set_halign(halign);
  set_valign(valign);
}

void CImage::SetImage(const Glib::RefPtr<Gdk::Pixbuf>& picture, Gtk::Align halign,
                      Gtk::Align valign) {
  ForgetRaster();
  pixbuf = picture;
  doubleSize.reset();
  Redraw();
  FitTo(halign, valign);
}

bool CImage::SetImage(const uint8_t* data, unsigned length, Gtk::Align halign,
                      Gtk::Align valign, unsigned modules) {
  if (modules != 0) {
    const size_t side = size_t(modules) * 4;
    // 25 modules give a side of 100 and need 30000 bytes. 36 modules (62208 bytes) is the most
    // that fits in the buffer; 37 would need 65712.
    if (length > sizeof(pixelBuffer) || size_t(length) < side * side * 3) return false;
    // Must come before the copy: it wipes pixelBuffer and would erase the new raster.
    ForgetRaster();
    doubleSize.reset();
    std::memcpy(pixelBuffer, data, length);
    rasterShown = true;
    // No copy is made here, so the buffer has to stay untouched while this pixbuf is in use.
    pixbuf = Gdk::Pixbuf::create_from_data(pixelBuffer, Gdk::COLORSPACE_RGB, false, 8,
                                           int(side), int(side), int(side * 3));
    Redraw();
    FitTo(halign, valign);
    return true;
  }
  // Decoded into locals first, so that a blob that fails leaves the current picture on display.
  // Null or empty data skips decoding and clears the picture, which counts as success.
  Glib::RefPtr<Gdk::Pixbuf> decoded;
  Glib::RefPtr<Gdk::Pixbuf> doubled;
  if (data != nullptr && length != 0) {
    try {
      decoded = Gdk::Pixbuf::create_from_inline(int(length), data, false);
      unsigned doubledLength = 0;
      if (const unsigned char* blob = DoubleSizeOf(data, &doubledLength)) {
        doubled = Gdk::Pixbuf::create_from_inline(int(doubledLength), blob, false);
      }
    } catch (const Glib::Error& e) {
      std::cerr << "PixbufError: " << e.what() << std::endl;
      return false;
    }
  }
  ForgetRaster();
  pixbuf = decoded;
  doubleSize = doubled;
  Redraw();
  FitTo(halign, valign);
  return true;
}

bool CImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!pixbuf) return false;
  const double x = double(get_allocated_width() - pixbuf->get_width());
  const double y = double(get_allocated_height() - pixbuf->get_height());
  const int scale = get_scale_factor();
  if (scale >= 2 && doubleSize) {
    cr->save();
    cr->translate(x, y);
    // A 200-pixel double picture covers 100 units, the same area as the normal one.
    cr->scale(0.5, 0.5);
    Gdk::Cairo::set_source_pixbuf(cr, doubleSize, 0, 0);
    cr->paint();
    cr->restore();
    return true;
  }
  Gdk::Cairo::set_source_pixbuf(cr, pixbuf, x, y);
  // Enlarged by the scale factor, a module stays whole device pixels of one colour.
  if (rasterShown) cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_NEAREST);
  cr->paint();
  return true;
}
