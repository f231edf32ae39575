// SPDX-License-Identifier: LGPL-2.1-or-later
// The check that a function runs on the GUI thread. Widgets are not thread-safe: a call
// from the pairing worker or a service worker while the GUI thread runs the main loop is
// a rare crash, so it is turned into an immediate abort that a test sees.
#pragma once
#include <glib.h>

namespace tolvane {

// True on the thread that owns the default main context, and also when no thread owns it
// (start-up, shut-down and in-process tests that drive the window without a running loop).
inline bool OnGuiThread() {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return true;
  if (!g_main_context_acquire(context)) return false;  // another thread runs the loop
  g_main_context_release(context);
  return true;
}

}  // namespace tolvane

// Kept in release builds (g_assert, not assert): the fault it catches is a crash anyway.
#define TOLVANE_ASSERT_GUI_THREAD() g_assert(tolvane::OnGuiThread())
