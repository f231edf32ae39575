// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ServiceDialogs.h"

using namespace tolvane;

// Dereferences triesLeft, which must not be null; a negative count requests the PIN without the
// wrong-PIN text.
void getPIN(const int* triesLeft, DialogOutcome& outcome) {
  RequestPinDlg_Proc(*triesLeft, outcome);
}
