// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard's picture view: shows one pixbuf at its natural size, placed by the widget's
// alignment. Takes a ready pixbuf, a compiled-in GdkPixdata blob, or a QR raster (RGB,
// 4 x 4 pixels per module) that it copies into a buffer of its own. On a screen with a
// scale factor of 2 a compiled-in picture is drawn from its double-size blob, and a QR
// raster with whole device pixels per module (never smoothed into grey edges).
#pragma once
#include <gtkmm/drawingarea.h>
#include <gdkmm/pixbuf.h>

#include <cstdint>

class CImage : public Gtk::DrawingArea {
 public:
  static constexpr size_t kPixelBufferSize = 65536;

  CImage();
  ~CImage() override;

  void SetImage(const Glib::RefPtr<Gdk::Pixbuf>& picture, Gtk::Align halign, Gtk::Align valign);
  // modules != 0: a QR raster of `length` bytes; modules == 0: a GdkPixdata blob.
  // Returns false when the picture was refused (raster too large, blob undecodable).
  bool SetImage(const uint8_t* data, unsigned length, Gtk::Align halign, Gtk::Align valign,
                unsigned modules);

  const Glib::RefPtr<Gdk::Pixbuf>& GetPixbuf() const { return pixbuf; }

  // A QR raster encodes the pairing code, whose hash is the channel key: once pairing has
  // ended it is dropped and its copy wiped (also when another picture replaces it, and in
  // the destructor). Nothing happens when no raster is shown.
  void ForgetRaster();

  // The accessible name and description that screen readers announce for the picture.
  void Describe(const Glib::ustring& name, const Glib::ustring& description);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void Redraw();
  void FitTo(Gtk::Align halign, Gtk::Align valign);

  uint8_t pixelBuffer[kPixelBufferSize];
  Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  // The same picture at twice its size, drawn instead when the window's scale factor is 2
  // or more (empty when the picture has none).
  Glib::RefPtr<Gdk::Pixbuf> doubleSize;
  bool rasterShown = false;  // pixbuf draws from pixelBuffer
};
