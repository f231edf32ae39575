// SPDX-License-Identifier: LGPL-2.1-or-later
// What a request asks of the person at the desk: the warning, the PIN and the signature
// confirmation. The core only asks; the windows that answer belong to the wizard's face,
// which installs its prompts at start-up. Without prompts nothing is shown and every
// question is refused, as when the service is stopping.
#pragma once
#include <cstdint>

namespace tolvane {

class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  // Shows the warning and waits until it is closed.
  virtual void Warn(const char* text) = 0;
  // Leaves the outcome in pApp->lastError (0 with the PIN in keyPin, 0x80090036 cancelled,
  // 13 for an entry longer than keyPin holds) and returns it.
  virtual uint32_t AskPin(int triesLeft) = 0;
  // 0x80100000 when the user approved, else 0x80090036 (also left in pApp->lastError).
  virtual uint32_t AskConfirmation() = 0;
  // StopThread: ends every wait for an answer and closes what is on screen.
  virtual void CancelAll() = 0;
};

// Start-up (GUI thread, before the service starts); null removes them. Returns the prompts
// installed before.
UserPrompts* InstallUserPrompts(UserPrompts* prompts);

}  // namespace tolvane

constexpr const char kCardAbsentText[] =
    "El Ruvo no está conectado al dispositivo móvil. Por favor aproxímelo para restablecer la "
    "comunicación.";
constexpr const char kCardBlockedText[] =
    "La tarjeta está bloqueada. Acuda al punto de actualización del Ruvo (KAR) más cercano.";

// What a service worker calls, through the installed prompts. When the service is stopping,
// or no prompts are installed, nothing is shown and the answer is 0x80090036.
void WarnUser(const char* text);
uint32_t AskPin(int triesLeft);
uint32_t AskConfirmation();
// StopThread: wakes a worker waiting for an answer and closes a dialog on screen.
void CancelUserPrompts();
