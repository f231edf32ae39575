// The wizard window: a five-page assistant. (Skeleton: the pages come with the window's own work.)
#pragma once
#include <gtkmm/assistant.h>

#include <atomic>
#include <cstdint>

#include "CImage.h"

class CApp;

class CDlgWizard : public Gtk::Assistant {
 public:
  CDlgWizard();
  ~CDlgWizard() override;

  void SetApp(CApp* core) { app = core; }
  uint32_t GetResult() const { return result; }
  void SetInterface(uint32_t kind) { interfaceType = kind; }

  // De-iconify / iconify around the service's dialogs.
  void show();
  void minimize();

  // The USB authorization prompt, asked from the pairing worker; returns the dialog
  // response (-5 = OK). Returns -6 at once when `cancelled` becomes true meanwhile.
  int ShowMessageBox(const std::atomic<bool>* cancelled = nullptr);

  uint32_t interfaceType = 242;
  int32_t wifiPort = 0;
  int32_t usbPort = 9500;
  uint32_t result = 0;
  CApp* app = nullptr;
  CImage pairingImage;
};

extern CDlgWizard* pDlgWizard;
