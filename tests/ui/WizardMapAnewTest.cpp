// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard's window mapped anew (how a second start brings it back on Wayland) is the
// same wizard, on screen on the page it was on (the toolkit starts an assistant that is
// mapped again over at its first page).
#include <gtest/gtest.h>

#include "CDlgWizard.h"
#include "UiTestSupport.h"

TEST(WizardMapAnew, StaysOnThePageItWasOn) {
  EnsureGtk();
  TempHome home;
  jumpIntro = false;
  CDlgWizard wizard;
  wizard.Gtk::Assistant::show();
  PumpPending();
  for (int page : {int(CDlgWizard::StepsPage), int(CDlgWizard::UsagePage),
                   int(CDlgWizard::FinalPage)}) {
    wizard.set_current_page(page);
    PumpPending();
    wizard.MapAnew();
    PumpPending();
    EXPECT_EQ(wizard.get_current_page(), page);
    EXPECT_TRUE(wizard.get_visible() && wizard.get_mapped()) << "page " << page;
  }
}
