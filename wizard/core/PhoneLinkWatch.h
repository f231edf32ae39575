// SPDX-License-Identifier: LGPL-2.1-or-later
// Notices that the paired phone link is gone without waiting for the next request: a watch on
// the phone socket on the GUI main loop while no request uses it (the phone closed or reset
// the link, keepalive gave it up), and a look at the link right after each request (which may
// have found it broken or silent). Start, Stop and the loss callback: GUI thread; Begin and
// End: the requests that use the link, on their own threads.
#pragma once
#include <functional>
#include <memory>

class CInterface;

namespace tolvane {

class PhoneLinkWatch {
 public:
  PhoneLinkWatch();
  ~PhoneLinkWatch();
  PhoneLinkWatch(const PhoneLinkWatch&) = delete;
  PhoneLinkWatch& operator=(const PhoneLinkWatch&) = delete;

  // `onLost` runs once, on the GUI thread, when the link is found gone; the watch then stops.
  void Start(CInterface& link, std::function<void()> onLost);
  void Stop();
  bool Watching() const;

  // Any thread: a request begins and ends its use of the link.
  void Begin();
  void End();

  struct State;  // shared with the callbacks on the main loop, which may outlive the watch

 private:
  std::shared_ptr<State> state_;
};

// A request's use of the link, for its whole exchange with the phone.
class PhoneLinkUse {
 public:
  explicit PhoneLinkUse(PhoneLinkWatch& watch) : watch_(watch) { watch_.Begin(); }
  ~PhoneLinkUse() { watch_.End(); }
  PhoneLinkUse(const PhoneLinkUse&) = delete;
  PhoneLinkUse& operator=(const PhoneLinkUse&) = delete;

 private:
  PhoneLinkWatch& watch_;
};

}  // namespace tolvane
