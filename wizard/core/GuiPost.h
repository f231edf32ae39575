// SPDX-License-Identifier: LGPL-2.1-or-later
// Work handed from a service or pairing thread to the GUI thread's main loop.
#pragma once
#include <functional>

namespace tolvane {

// Runs `task` once on the GUI thread, from any thread. Each task is an idle source of its
// own, so a task posted while another runs a nested loop (a dialog's run()) still runs in
// that loop. The task itself passes through a mutex of ours rather than through GLib's
// memory alone, so that the hand-over is visible to ThreadSanitizer as well.
void PostToGui(std::function<void()> task);

}  // namespace tolvane
