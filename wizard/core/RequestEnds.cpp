// SPDX-License-Identifier: LGPL-2.1-or-later
#include "RequestEnds.h"

#include <mutex>

namespace tolvane {

namespace {

// Guards both values as a pair, so Watched never mixes one request's client with another's phone.
std::mutex endsMutex;
int watchedClient = -1;
int watchedPhone = -1;

}  // namespace

RequestEnds::RequestEnds(int client, int phone) {
  std::lock_guard<std::mutex> lock(endsMutex);
  watchedClient = client;
  watchedPhone = phone;
}

// Resets to -1 rather than restoring earlier values, so the lifetimes of two objects must not
// overlap.
RequestEnds::~RequestEnds() {
  std::lock_guard<std::mutex> lock(endsMutex);
  watchedClient = -1;
  watchedPhone = -1;
}

void RequestEnds::Watched(int& client, int& phone) {
  std::lock_guard<std::mutex> lock(endsMutex);
  client = watchedClient;
  phone = watchedPhone;
}

}  // namespace tolvane
