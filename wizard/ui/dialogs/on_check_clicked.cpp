// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtkmm/entry.h>

#include "ServiceDialogs.h"

// "Mostrar contraseña": shows the PIN, or hides it again.
void on_check_clicked() {
  if (pEntry) pEntry->set_visibility(!pEntry->get_visibility());
}
