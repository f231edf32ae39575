// The wizard's side of the settings file: which values it loads and saves.
#include "CDlgWizard.h"
#include "SettingsFile.h"

void CDlgWizard::GetConfig() {
  const SettingsValues values = ReadSettingsFile();
  jumpIntro = values.jumpIntro;
  saveWifiPort = values.saveWifiPort;
  saveUsbPort = values.saveUsbPort;
  interfaceType = values.interfaceType;
  wifiPort = values.wifiPort;
  usbPort = values.usbPort;
}

void CDlgWizard::SetConfig() {
  SettingsValues values;
  values.jumpIntro = jumpIntro;
  values.interfaceType = interfaceType;
  values.wifiPort = wifiPort;
  values.usbPort = usbPort;
  values.saveWifiPort = saveWifiPort;
  values.saveUsbPort = saveUsbPort;
  WriteSettingsFile(values);
}
