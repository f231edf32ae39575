// SPDX-License-Identifier: LGPL-2.1-or-later
// What the service answers from while another request holds the card lock (through the
// phone's work, a PIN wait or a dialog on screen): the certificate list, read at pairing
// and unchanged while the service runs, and the last result that a request stored.
// Presence probes and certificate requests need no phone exchange, so they answer at once
// instead of queueing behind the card lock. They never write lastError under a request in
// progress: a result they leave counts after that request's own, as if they had waited for
// the card lock (a probe after a refused signature still clears its code for the next
// certificate request).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvane::service {

class CardOperations;

class ServiceSnapshot {
 public:
  // --- Holders of the card lock ---
  // The listener's start: the list as GetAvailableCertificate makes it, and lastError.
  static void Start(CardOperations& app);
  // No list until the next Start (the card lock could not be had).
  static void Clear();
  // A certificate request under the card lock: its list is the current one (may throw
  // std::bad_alloc, the snapshot then keeps the list it had).
  static void StoreList(const uint8_t* list, uint32_t length);
  // Right after taking the card lock: a result left without it since the last holder
  // stored its own becomes lastError.
  static void TakeOver(CardOperations& app);
  // The end of a request: its result becomes lastError, unless a result was left meanwhile,
  // which then follows it.
  static void StoreResult(CardOperations& app, uint32_t result);

  // --- Without the card lock ---
  // A request answered without the card left this result (a probe's 0, or 13 for a reply
  // that could not be sent).
  static void LeaveResult(uint32_t result);
  // The reply to a certificate request: the last result (a left one included) and the list;
  // false while no list is known (the request then waits for the card lock). The list is
  // shared, not copied: a later StoreList replaces it without touching this one.
  static bool Certificates(uint32_t& status, std::shared_ptr<const std::vector<uint8_t>>& list);
};

}  // namespace tolvane::service
