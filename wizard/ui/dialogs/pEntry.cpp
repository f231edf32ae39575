// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtkmm/entry.h>

#include "ServiceDialogs.h"

// RequestPinDlg_Proc points this at its local entry and clears it before returning.
Gtk::Entry* pEntry = nullptr;
