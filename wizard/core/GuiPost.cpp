// SPDX-License-Identifier: LGPL-2.1-or-later
#include "GuiPost.h"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tolvane {
namespace {

std::atomic<uint64_t> lastPosted{0};
std::mutex postedMutex;
std::unordered_map<uint64_t, std::function<void()>> posted;  // by ticket

// The task is filed only after its idle source is attached, and the GUI thread takes it
// (and lets GLib free the source) only once it is filed: so the source's allocation on the
// posting thread comes, through our mutex, before its release on the GUI thread.
gboolean RunPosted(gpointer data) {
  const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(postedMutex);
    auto it = posted.find(ticket);
    if (it == posted.end()) return G_SOURCE_CONTINUE;  // the poster is about to file it
    task = std::move(it->second);
    posted.erase(it);
  }
  task();
  return G_SOURCE_REMOVE;
}

}  // namespace

void PostToGui(std::function<void()> task) {
  if (!task) return;
  const uint64_t ticket = ++lastPosted;
  g_idle_add(RunPosted, reinterpret_cast<gpointer>(static_cast<uintptr_t>(ticket)));
  std::lock_guard<std::mutex> lock(postedMutex);
  posted.emplace(ticket, std::move(task));
}

}  // namespace tolvane
