// SPDX-License-Identifier: LGPL-2.1-or-later
// Whether the service listener ended by itself (it cannot go on accepting), as opposed to
// being ended by StopThread. The wizard's window learns it by polling StoppedByItself() or by
// a callback; both are safe from any thread.
#pragma once
#include <functional>

namespace tolvane::service {

class ListenerStatus {
 public:
  // True from the moment the listener gave up until the next StartThread.
  static bool StoppedByItself();
  // `onStopped` is called once each time the listener gives up, on the listener's thread
  // (a GUI hands it to its own main loop, e.g. with Glib::Dispatcher). Empty: no callback.
  static void OnStoppedByItself(std::function<void()> onStopped);

  // The listener's own side.
  static void Started();
  static void GaveUp();
};

}  // namespace tolvane::service
