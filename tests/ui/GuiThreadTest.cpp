// SPDX-License-Identifier: LGPL-2.1-or-later
// The GUI-thread check: a call from another thread while the GUI thread holds the main
// context is caught; with nobody holding it (start-up, tests without a loop) any thread passes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "GuiThread.h"

namespace {

bool OnGuiThreadFromAnotherThread() {
  return std::async(std::launch::async, [] { return tolvane::OnGuiThread(); }).get();
}

}  // namespace

TEST(GuiThread, OnlyTheOwnerOfTheMainContextPassesWhileItIsHeld) {
  GMainContext* context = g_main_context_default();
  EXPECT_TRUE(tolvane::OnGuiThread()) << "nobody holds the context";
  EXPECT_TRUE(OnGuiThreadFromAnotherThread()) << "nobody holds the context";

  ASSERT_TRUE(g_main_context_acquire(context));
  EXPECT_TRUE(tolvane::OnGuiThread());
  EXPECT_FALSE(OnGuiThreadFromAnotherThread());
  EXPECT_TRUE(g_main_context_is_owner(context)) << "the check leaves the owner as it was";
  g_main_context_release(context);

  EXPECT_TRUE(OnGuiThreadFromAnotherThread()) << "released again";
  EXPECT_FALSE(g_main_context_is_owner(context)) << "the check does not keep the context";
}

TEST(GuiThreadDeathTest, AnotherThreadAbortsWhileTheGuiThreadHoldsTheContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        std::thread([] { TOLVANE_ASSERT_GUI_THREAD(); }).join();
      },
      "OnGuiThread");
}
