// SPDX-License-Identifier: LGPL-2.1-or-later
// With the wizard's window up, Init shows the QR code in the pairing picture: the raster it
// made, 4 x 4 pixels per module, as the view's picture and size.
#include <gtest/gtest.h>
#include <gtkmm/application.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CApp.h"
#include "CDlgWizard.h"
#include "CWifiInterface.h"
#include "ResultCodes.h"
#include "WifiPhone.h"

using namespace tolvane;

TEST(PairingPicture, InitShowsTheQrCode) {
  SKIP_WITHOUT_LAN_ADDRESS();
  char home[] = "/tmp/tolvane-wifi-home.XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home, 1);  // the wizard reads and writes its settings there
  {
    int argc = 1;
    char name[] = "wifi_picture_test";
    char* args[] = {name, nullptr};
    char** argv = args;
    auto toolkit = Gtk::Application::create(argc, argv, "org.tolvane.WifiPictureTest",
                                            Gio::APPLICATION_NON_UNIQUE);
    CDlgWizard wizard;
    CApp app;
    auto* transport = new CWifiInterface(&app, 0);
    app.pInterface = transport;
    ASSERT_EQ(transport->Init(), RESULT_OK);
    ASSERT_EQ(transport->qrModules, 33u);

    const auto pixbuf = wizard.pairingImage.GetPixbuf();
    ASSERT_TRUE(pixbuf);
    EXPECT_EQ(pixbuf->get_width(), 132);
    EXPECT_EQ(pixbuf->get_height(), 132);
    ASSERT_EQ(pixbuf->get_rowstride(), 132 * 3);
    EXPECT_EQ(std::memcmp(pixbuf->get_pixels(), transport->qrRaster.data(),
                          transport->qrRaster.size()),
              0);
    EXPECT_EQ(wizard.pairingImage.get_halign(), Gtk::ALIGN_CENTER);
    EXPECT_EQ(wizard.pairingImage.get_valign(), Gtk::ALIGN_CENTER);
  }
  std::filesystem::remove_all(home);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
}
