// SPDX-License-Identifier: LGPL-2.1-or-later
// The picture view: the QR raster and its size limit, blobs, and where on_draw paints.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cairomm/surface.h>

#include "CImage.h"
#include "Pictures.h"
#include "QrRaster.h"
#include "UiTestSupport.h"

namespace {

// Checks the QR raster on its own and then the view that shows it. Matrix marks the dark modules,
// MakeQrRaster turns them into RGB bytes, and SetImage takes those bytes, a picture blob or a
// ready pixbuf; the tests then read the pixbuf, size request and alignment back. Painting is
// tested by calling on_draw directly on a Cairo image surface, which the using declaration here
// makes possible, and looking at single pixels. Tests that create a view call EnsureGtk first,
// since widgets need an initialized toolkit.
struct TestImage : CImage {
  using CImage::on_draw;
};

// The colour is read as RGBA, so 0xff0000ff is opaque red. fill is needed because a newly created
// pixbuf has undefined pixels.
Glib::RefPtr<Gdk::Pixbuf> Solid(int w, int h, uint32_t rgba) {
  auto p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, w, h);
  p->fill(rgba);
  return p;
}

// Reads the size request, not the allocation, so it works on a view that was never shown or laid
// out.
int RequestedWidth(CImage& v) {
  int w = 0, h = 0;
  v.get_size_request(w, h);
  return w;
}
int RequestedHeight(CImage& v) {
  int w = 0, h = 0;
  v.get_size_request(w, h);
  return h;
}

// A matrix with only the given modules dark; the other bits of a byte do not count.
std::vector<uint8_t> Matrix(unsigned modules, std::initializer_list<std::pair<unsigned, unsigned>> dark) {
  // Row-major, one byte per module. Light modules have every bit but bit 0 set, so a reader
  // testing the whole byte for nonzero would take them for dark and fail the tests.
  std::vector<uint8_t> m(size_t(modules) * modules, 0xFE);  // bit 0 clear: light
  for (auto [r, c] : dark) m[size_t(r) * modules + c] = 0x01;
  return m;
}

// x and y are pixels, not modules. A row takes 4 pixels x 3 bytes = 12 bytes per module, 396 for
// 33 modules, so pixel (4, 0) starts at byte 12 and pixel (0, 1) at byte 396.
bool IsBlack(const std::vector<uint8_t>& raster, unsigned modules, unsigned x, unsigned y) {
  const size_t at = size_t(y) * 12 * modules + size_t(x) * 3;
  return raster[at] == 0 && raster[at + 1] == 0 && raster[at + 2] == 0;
}

}  // namespace

TEST(QrRaster, FourPixelsPerModuleNoQuietZone) {
  const unsigned modules = 33;
  // The second dark module lies off the diagonal so that swapped rows and columns show: it belongs
  // at pixel (124, 128), and a transposed raster would have it at (128, 124).
  const auto matrix = Matrix(modules, {{0, 0}, {32, 31}});
  const auto raster = MakeQrRaster(matrix.data(), modules);
  // 33 modules x 4 = 132 pixels a side, and 132 x 132 x 3 bytes = 52272.
  ASSERT_EQ(raster.size(), 52272u);
  size_t black = 0;
  for (unsigned y = 0; y < 132; ++y)
    for (unsigned x = 0; x < 132; ++x) black += IsBlack(raster, modules, x, y);
  EXPECT_EQ(black, 32u) << "two modules of 16 pixels each, nothing else";
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) EXPECT_TRUE(IsBlack(raster, modules, x, y));
  EXPECT_FALSE(IsBlack(raster, modules, 4, 0));
  EXPECT_FALSE(IsBlack(raster, modules, 0, 4));
  EXPECT_TRUE(IsBlack(raster, modules, 31 * 4, 32 * 4)) << "row 32, column 31";
  EXPECT_TRUE(IsBlack(raster, modules, 31 * 4 + 3, 32 * 4 + 3));
  EXPECT_EQ(raster[12 * 4], 0xFF) << "light modules are white";
}

TEST(QrRaster, ViewTakesUpTo36Modules) {
  EnsureGtk();
  CImage view;
  const auto m36 = Matrix(36, {{0, 0}});
  const auto r36 = MakeQrRaster(m36.data(), 36);
  // 144 x 144 pixels x 3 bytes; the rows are packed without padding, hence the rowstride of 432
  // expected below.
  ASSERT_EQ(r36.size(), 62208u);
  ASSERT_TRUE(view.SetImage(r36.data(), unsigned(r36.size()), Gtk::ALIGN_CENTER,
                            Gtk::ALIGN_CENTER, 36));
  ASSERT_TRUE(view.GetPixbuf());
  EXPECT_EQ(view.GetPixbuf()->get_width(), 144);
  EXPECT_EQ(view.GetPixbuf()->get_height(), 144);
  EXPECT_FALSE(view.GetPixbuf()->get_has_alpha());
  EXPECT_EQ(view.GetPixbuf()->get_rowstride(), 432);
  EXPECT_EQ(RequestedWidth(view), 144);
  EXPECT_EQ(view.get_halign(), Gtk::ALIGN_CENTER);

  const auto m37 = Matrix(37, {{0, 0}});
  const auto r37 = MakeQrRaster(m37.data(), 37);
  ASSERT_EQ(r37.size(), 65712u);
  // Holding the pixbuf lets the comparison after the refusal check that it is the same object, not
  // merely an equal picture. The refused call also asks for another alignment, which must not take
  // effect either.
  const auto shown = view.GetPixbuf();
  EXPECT_FALSE(view.SetImage(r37.data(), unsigned(r37.size()), Gtk::ALIGN_START,
                             Gtk::ALIGN_START, 37));
  EXPECT_EQ(view.GetPixbuf(), shown) << "a refused raster leaves the view as it was";
  EXPECT_EQ(RequestedWidth(view), 144);
  EXPECT_EQ(view.get_halign(), Gtk::ALIGN_CENTER);
}

TEST(ImageView, PicturesReplaceEachOther) {
  EnsureGtk();
  CImage view;
  const auto m = Matrix(33, {{0, 0}});
  const auto r = MakeQrRaster(m.data(), 33);
  ASSERT_TRUE(view.SetImage(r.data(), unsigned(r.size()), Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 33));
  EXPECT_EQ(RequestedWidth(view), 132);

  // The last argument is the module count; 0 means the data is a picture blob rather than a QR
  // raster.
  ASSERT_TRUE(view.SetImage(usb_wait_inline, usb_wait_inline_length, Gtk::ALIGN_CENTER,
                            Gtk::ALIGN_CENTER, 0));
  EXPECT_EQ(RequestedWidth(view), 182);
  EXPECT_EQ(RequestedHeight(view), 217);
  EXPECT_TRUE(view.GetPixbuf()->get_has_alpha());

  view.SetImage(Solid(64, 64, 0xff0000ff), Gtk::ALIGN_START, Gtk::ALIGN_END);
  EXPECT_EQ(RequestedWidth(view), 64);
  EXPECT_EQ(view.get_valign(), Gtk::ALIGN_END);

  // A broken blob is reported and leaves the picture alone.
  const unsigned char broken[32] = {'G', 'd', 'k', 'P', 0, 0, 0, 99};
  const auto before = view.GetPixbuf();
  // Stderr is captured around this one call, and rfind with position 0 matches only if the output
  // starts with the prefix.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(view.SetImage(broken, sizeof(broken), Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("PixbufError: ", 0), 0u);
  EXPECT_EQ(view.GetPixbuf(), before);

  // No data: an empty picture (nothing to draw).
  EXPECT_TRUE(view.SetImage(nullptr, 0, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 0));
  EXPECT_FALSE(view.GetPixbuf());
}

// The raster holds the pairing code: no copy of it stays in the view once another picture
// replaced it or it was forgotten (read from the object's own memory).
TEST(ImageView, NoCopyOfAQrRasterRemainsInTheView) {
  EnsureGtk();
  const auto m = Matrix(33, {{0, 0}, {5, 7}, {20, 3}, {32, 32}});
  const auto r = MakeQrRaster(m.data(), 33);
  // Looks only at the bytes of the object itself, not at heap memory it points to. The first 4096
  // raster bytes serve as the pattern, so the raster must be at least that long; 33 modules give
  // 52272.
  const auto holdsRaster = [&r](const CImage& view) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&view);
    const std::vector<uint8_t> memory(bytes, bytes + sizeof(CImage));
    return std::search(memory.begin(), memory.end(), r.begin(), r.begin() + 4096) != memory.end();
  };
  const std::function<void(CImage&)> replacements[] = {
      [](CImage& v) { v.SetImage(usb_wait_inline, usb_wait_inline_length, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 0); },
      [](CImage& v) { v.SetImage(Solid(8, 8, 0xff0000ff), Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER); },
      [](CImage& v) { v.ForgetRaster(); },
  };
  // Each way of dropping the raster gets a fresh view, so none can profit from the clearing done
  // by the one before. The check before the replacement proves that the search does find a raster
  // that is there.
  for (const auto& replace : replacements) {
    CImage view;
    ASSERT_TRUE(view.SetImage(r.data(), unsigned(r.size()), Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 33));
    ASSERT_TRUE(holdsRaster(view)) << "the view keeps its own copy while it shows it";
    replace(view);
    EXPECT_FALSE(holdsRaster(view));
  }
  // Forgetting when another picture is shown leaves that picture.
  CImage view;
  view.SetImage(Solid(8, 8, 0xff0000ff), Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER);
  view.ForgetRaster();
  EXPECT_TRUE(view.GetPixbuf());
}

TEST(ImageView, DrawsAtTheBottomRightOfItsAllocation) {
  EnsureGtk();
  // The corner is the allocation minus 64 in each direction: 200 - 64 = 136 and 150 - 64 = 86. An
  // allocation smaller than the picture gives negative values, 40 - 64 = -24, so the picture's top
  // and left are cut off, not its bottom right.
  const struct {
    int width, height;  // allocation
    int left, top;      // where the 64 x 64 picture's top-left corner lands
  } cases[] = {{200, 150, 136, 86}, {64, 64, 0, 0}, {40, 50, -24, -14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    TestImage view;
    // Fill: the toolkit would otherwise shrink the allocation to the picture's size.
    view.SetImage(Solid(64, 64, 0xff0000ff), Gtk::ALIGN_FILL, Gtk::ALIGN_FILL);
    view.show();  // a hidden widget keeps no allocation
    int min = 0, nat = 0;
    // GTK expects the preferred size to be queried before an allocation and warns otherwise; the
    // returned values are not used.
    view.get_preferred_width(min, nat);
    view.get_preferred_height(min, nat);
    view.size_allocate(Gtk::Allocation(0, 0, c.width, c.height));

    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, c.width, c.height);
    auto cr = Cairo::Context::create(surface);
    // If the toolkit had changed the allocation, the expected corners would be meaningless, so the
    // case stops here.
    ASSERT_EQ(view.get_allocated_width(), c.width);
    EXPECT_TRUE(view.on_draw(cr));
    // Cairo may hold back drawing; flush makes it complete before the bytes are read directly.
    surface->flush();
    // Points outside the surface count as not red. The probes left of and above the corner rely on
    // this when the corner is at 0, where they would otherwise read outside the buffer.
    auto red = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= c.width || y >= c.height) return false;
      const uint8_t* px = surface->get_data() + y * surface->get_stride() + x * 4;
      return px[3] == 0xff && px[2] == 0xff && px[1] == 0 && px[0] == 0;  // BGRA in memory
    };
    // For a cut-off picture the first visible pixel is at 0, so the negative corner is clamped
    // before probing.
    const int left = std::max(c.left, 0), top = std::max(c.top, 0);
    EXPECT_TRUE(red(left, top));
    EXPECT_TRUE(red(c.width - 1, c.height - 1));
    EXPECT_FALSE(red(left - 1, top));
    EXPECT_FALSE(red(left, top - 1));
  }
}

TEST(ImageView, EmptyViewDrawsNothing) {
  EnsureGtk();
  TestImage view;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 10, 10);
  auto cr = Cairo::Context::create(surface);
  // A new ARGB32 surface is fully transparent, so an alpha of 0 in the first pixel shows that
  // nothing was painted there.
  EXPECT_FALSE(view.on_draw(cr));
  surface->flush();
  EXPECT_EQ(surface->get_data()[3], 0) << "untouched";
}
