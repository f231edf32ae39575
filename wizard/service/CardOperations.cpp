// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CardOperations.h"

#include <atomic>

namespace tolvane::service {

namespace {

std::atomic<ServedCardSource> servedCard{nullptr};

}  // namespace

void ServeCardFrom(ServedCardSource source) { servedCard = source; }

CardOperations* ServedCard() {
  // Loaded once, so the null test and the call use the same pointer even if ServeCardFrom stores
  // another in between.
  const ServedCardSource source = servedCard.load();
  return source ? source() : nullptr;
}

}  // namespace tolvane::service
