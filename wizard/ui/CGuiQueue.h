// SPDX-License-Identifier: LGPL-2.1-or-later
// Carries work from other threads to the GUI thread: functions posted from any thread run
// on the GUI thread in the order they were posted. Construct it on the GUI thread.
#pragma once
#include <glibmm/dispatcher.h>

#include <deque>
#include <functional>
#include <mutex>

class CGuiQueue {
 public:
  CGuiQueue();
  CGuiQueue(const CGuiQueue&) = delete;
  CGuiQueue& operator=(const CGuiQueue&) = delete;

  // Any thread; does not wait for the function to run.
  void Post(std::function<void()> work);
  // GUI thread: runs everything posted so far, oldest first. A notification that must
  // come after the changes posted before it drains the queue first.
  void Drain();

 private:
  std::mutex mutex;
  std::deque<std::function<void()>> pending;
  Glib::Dispatcher wakeUp;
};
