// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard's side of the settings file: which values it loads and saves.
#include "CDlgWizard.h"
#include "GuiThread.h"
#include "SettingsFile.h"

void CDlgWizard::GetConfig() {
  TOLVANE_ASSERT_GUI_THREAD();
  const SettingsValues values = ReadSettingsFile();
  jumpIntro = values.jumpIntro;
  saveWifiPort = values.saveWifiPort;
  saveUsbPort = values.saveUsbPort;
  interfaceType = values.interfaceType;
  wifiPort = values.wifiPort;
  usbPort = values.usbPort;
}

void CDlgWizard::SetConfig() {
  TOLVANE_ASSERT_GUI_THREAD();
  SettingsValues values;
  values.jumpIntro = jumpIntro;
  values.interfaceType = interfaceType;
  values.wifiPort = wifiPort;
  values.usbPort = usbPort;
  values.saveWifiPort = saveWifiPort;
  values.saveUsbPort = saveUsbPort;
  WriteSettingsFile(values);
}
