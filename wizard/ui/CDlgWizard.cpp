#include "CDlgWizard.h"

CDlgWizard* pDlgWizard = nullptr;

CDlgWizard::CDlgWizard() { pDlgWizard = this; }

CDlgWizard::~CDlgWizard() {
  if (pDlgWizard == this) pDlgWizard = nullptr;
}

void CDlgWizard::show() { deiconify(); }

void CDlgWizard::minimize() { iconify(); }

int CDlgWizard::ShowMessageBox(const std::atomic<bool>*) { return -6; }
