// SPDX-License-Identifier: LGPL-2.1-or-later
// The service's dialogs: the warning, the PIN dialog and the signature confirmation.
// The lower-case functions run on the GUI thread (inside the dialog hand-off's idle
// callback); the Ask/Warn functions are what a service worker calls: they hand the dialog
// to the GUI thread and wait for it.
#pragma once
#include <cstdint>

#include "DialogHandOff.h"

namespace Gtk {
class Entry;
}

constexpr const char kCardAbsentText[] =
    "El Ruvo no está conectado al dispositivo móvil. Por favor aproxímelo para restablecer la "
    "comunicación.";
constexpr const char kCardBlockedText[] =
    "La tarjeta está bloqueada. Acuda al punto de actualización del Ruvo (KAR) más cercano.";

// The PIN entry of the dialog on screen (null when none); used by "Mostrar contraseña".
extern Gtk::Entry* pEntry;

// GUI thread.
void showDialog(const char* text);
void RequestPinDlg_Proc(int triesLeft, tolvane::DialogOutcome& outcome);
void getPIN(const int* triesLeft, tolvane::DialogOutcome& outcome);
void on_check_clicked();
uint32_t getConfirmation();

// Worker side. WarnUser shows the warning and waits until it is closed. AskPin leaves the
// outcome in pApp->lastError (0 with the PIN in keyPin, 0x80090036 cancelled, 13 for an
// entry longer than keyPin holds) and returns it. AskConfirmation returns 0x80100000 when
// the user approved, else 0x80090036 (also left in pApp->lastError). When the service is
// stopping, nothing is shown and the answer is 0x80090036.
void WarnUser(const char* text);
uint32_t AskPin(int triesLeft);
uint32_t AskConfirmation();
