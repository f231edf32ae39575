// SPDX-License-Identifier: LGPL-2.1-or-later
// The pairing page: the card-position picture, the worker's progress rows and outcome,
// and leaving while pairing runs (also while the USB authorization prompt waits).
#include <gtest/gtest.h>

#include <gtkmm/messagedialog.h>

#include <cstring>
#include <thread>

#include "CApp.h"
#include "CDlgWizard.h"
#include "CardPicture.h"
#include "Pictures.h"
#include "ResultCodes.h"
#include "UiTestSupport.h"

using namespace tolvane;

TEST(CardPicture, ChosenFromTheDeviceDescription) {
  const struct {
    const char* description;
    const unsigned char* picture;
  } cases[] = {
      {"LGE Nexus 5", ruvo_bottom_inline},
      {"xxLGExx", ruvo_bottom_inline},
      {"SAMSUNG SM-A515F", ruvo_bottom_inline},
      {"HUAWEI P30", ruvo_top_inline},
      {"HUAWEI with LGE inside", ruvo_bottom_inline},
      {"samsung SM-A515F", ruvo_up_inline},
      {"lge huawei", ruvo_up_inline},
      {"SAMSUNG GT-I9300", ruvo_up_inline},
      {"Google Pixel 7", ruvo_up_inline},
      {"", ruvo_up_inline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(CardPictureFor(c.description).blob, c.picture);
  }
}

namespace {

// Answers every message dialog that comes up (from inside its own dialog loop) with
// `response`, counting them, for as long as the returned connection lives.
sigc::connection AnswerDialogs(int response, std::atomic<int>& answered) {
  return Glib::signal_timeout().connect(
      [response, &answered] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
          auto* dialog = dynamic_cast<Gtk::MessageDialog*>(w);
          if (dialog && dialog->get_visible()) {
            ++answered;
            dialog->response(response);
          }
        }
        return true;
      },
      20);
}

struct PairingFixture : testing::Test {
  void SetUp() override {
    EnsureGtk();
    jumpIntro = false;
    app.Initialize();
    wizard.SetApp(&app);
    wizard.askQuestion = [](const Glib::ustring&, const Glib::ustring&) {
      return int(Gtk::RESPONSE_OK);
    };
    wizard.Gtk::Assistant::show();
    PumpPending();
  }
  void TearDown() override { app.StopThread(); }

  // Opens the pairing page over `transport`: a kind that is neither USB nor WiFi keeps the
  // transport the test set.
  void StartPairing(ScriptedTransport* transport) {
    app.pInterface = transport;
    wizard.interfaceType = 0;
    wizard.set_current_page(CDlgWizard::PairingPage);
  }

  // Each row's state and picture as they were when the final page was prepared.
  void RecordRowsAtFinalPage() {
    wizard.signal_prepare().connect([this](Gtk::Widget*) {
      if (wizard.get_current_page() != CDlgWizard::FinalPage) return;
      for (unsigned i = 0; i < 3; ++i) {
        statesAtFinal[i] = wizard.RowState(i);
        iconsAtFinal[i] = (*wizard.rows[i])[wizard.columns.stateIcon];
        stateTextsAtFinal[i] = (*wizard.rows[i])[wizard.columns.stateText];
      }
      finalReached = true;
    });
  }

  // Every text the window hands screen readers to say, in order.
  void RecordSaid() {
    wizard.announcer.property_label().signal_changed().connect(
        [this] { said.push_back(wizard.announcer.get_text()); });
  }
  bool Said(const std::string& text) {
    PumpPending();  // what was said in the last turn of the main loop is said when idle
    for (const std::string& s : said) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }

  GtkReady gtk;
  TempHome home;
  CApp app;
  CDlgWizard wizard;
  bool finalReached = false;
  unsigned statesAtFinal[3] = {};
  Glib::RefPtr<Gdk::Pixbuf> iconsAtFinal[3];
  Glib::ustring stateTextsAtFinal[3];
  std::vector<std::string> said;
};

}  // namespace

TEST_F(PairingFixture, ConnectFailureMarksTheFirstRowAndShowsTheCode) {
  RecordRowsAtFinalPage();
  RecordSaid();
  StartPairing(new ScriptedTransport([](char*, ScriptedTransport&) { return RESULT_NO_DEVICE; }));
  ASSERT_TRUE(PumpUntil([&] { return finalReached; }));

  EXPECT_EQ(statesAtFinal[0], CDlgWizard::Error);
  EXPECT_EQ(statesAtFinal[1], CDlgWizard::None);
  EXPECT_EQ(statesAtFinal[2], CDlgWizard::None);
  EXPECT_TRUE(iconsAtFinal[0]) << "the red cross is shown before the final page";
  EXPECT_TRUE(iconsAtFinal[1]) << "the neutral mark stays";
  EXPECT_EQ(iconsAtFinal[1], iconsAtFinal[2]) << "one neutral picture shared by the rows";
  EXPECT_NE(iconsAtFinal[0], iconsAtFinal[1]);
  // The state in words in each row's state cell, and the failure said as it happens.
  EXPECT_EQ(stateTextsAtFinal[0], "error");
  EXPECT_EQ(stateTextsAtFinal[1], "pendiente");
  EXPECT_TRUE(Said("Vinculando dispositivo.: en curso.")) << testing::PrintToString(said);
  EXPECT_TRUE(Said("Vinculando dispositivo.: error.")) << testing::PrintToString(said);
  EXPECT_FALSE(Said("Aproxime")) << "no phone, no card instruction said";

  EXPECT_EQ(wizard.result, RESULT_NO_DEVICE);
  EXPECT_TRUE(wizard.get_page_complete(wizard.pairingPage));
  EXPECT_EQ(wizard.finalMessageLabel.get_text().substr(0, 40),
            Glib::ustring("No se ha detectado ningún dispositivo móvil").substr(0, 40));
  EXPECT_FALSE(wizard.hideButton.get_visible());
  EXPECT_FALSE(app.hThread.joinable());
  EXPECT_EQ(wizard.pairingLabel.get_text(), "Vinculación") << "no phone, no card hint";

  const std::string progress = wizard.progressView.get_accessible()->get_description();
  EXPECT_NE(progress.find("Vinculando dispositivo. (error)"), std::string::npos) << progress;
  EXPECT_EQ(wizard.progressView.get_n_columns(), 2u);
  EXPECT_EQ(wizard.progressView.get_column(0)->get_title(), "Estado");
  EXPECT_EQ(wizard.progressView.get_column(1)->get_title(), "Descripción");
}

TEST_F(PairingFixture, ConnectedPhoneShowsTheCardPositionBeforeTheCertificates) {
  RecordRowsAtFinalPage();
  RecordSaid();
  StartPairing(new ScriptedTransport([](char* info, ScriptedTransport&) {
    std::strcpy(info, "HUAWEI P30");
    return RESULT_OK;
  }));
  ASSERT_TRUE(PumpUntil([&] { return finalReached; }));
  // No phone answers the certificate request here, so reading them fails.
  EXPECT_EQ(statesAtFinal[0], CDlgWizard::Checked);
  EXPECT_EQ(statesAtFinal[1], CDlgWizard::Error);
  EXPECT_EQ(statesAtFinal[2], CDlgWizard::None);
  EXPECT_NE(wizard.result, 0u);
  EXPECT_EQ(wizard.pairingLabel.get_text(),
            "Aproxime y mantenga el Ruvo para leer los certificados. Tome como referencia la "
            "ilustración inferior.");
  ASSERT_TRUE(wizard.pairingImage.GetPixbuf());
  EXPECT_EQ(wizard.pairingImage.GetPixbuf()->get_width(), 182);
  EXPECT_EQ(wizard.pairingImage.GetPixbuf()->get_pixels(), ruvo_top_inline + 24)
      << "the top picture, its pixels used in place";
  EXPECT_EQ(wizard.pairingImage.get_accessible()->get_name(), "Posición del Ruvo");
  EXPECT_EQ(stateTextsAtFinal[0], "completado");
  EXPECT_EQ(stateTextsAtFinal[1], "error");
  EXPECT_TRUE(Said("Aproxime y mantenga el Ruvo")) << testing::PrintToString(said);
  EXPECT_TRUE(Said("Recuperando certificados del Ruvo: error.")) << testing::PrintToString(said);
}

TEST_F(PairingFixture, LeavingDuringPairingCancelsTheTransportAndJoinsTheWorker) {
  StartPairing(new ScriptedTransport([](char*, ScriptedTransport& self) {
    while (!self.cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return RESULT_CANCELLED;
  }));
  PumpPending();
  ASSERT_TRUE(syncThread.joinable());
  wizard.cancelButton.clicked();
  EXPECT_FALSE(syncThread.joinable()) << "joined";
  EXPECT_FALSE(wizard.get_visible());
  EXPECT_EQ(wizard.result, RESULT_CANCELLED);
  // The worker's last notification, handled after leaving, starts nothing new.
  PumpUntil([] { return false; }, 0.3);
  EXPECT_FALSE(syncThread.joinable()) << "no second pairing";
  EXPECT_EQ(wizard.result, RESULT_CANCELLED);
}

TEST_F(PairingFixture, LeavingEndsAPendingAuthorizationPrompt) {
  std::atomic<bool> waiting{false};
  std::atomic<int> promptAnswer{0};
  StartPairing(new ScriptedTransport([&](char*, ScriptedTransport& self) {
    waiting = true;
    promptAnswer = pDlgWizard->ShowMessageBox(&self.cancelled);
    return promptAnswer == Gtk::RESPONSE_OK ? RESULT_OK : RESULT_CANCELLED;
  }));
  // The GUI is not served here, so the prompt is never answered: only the cancel ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  const auto before = std::chrono::steady_clock::now();
  wizard.cancelButton.clicked();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(promptAnswer, int(Gtk::RESPONSE_CANCEL));
  EXPECT_FALSE(wizard.get_visible());
  // The prompt emitted before the cancel is not shown afterwards.
  std::atomic<int> shown{0};
  sigc::connection answering = AnswerDialogs(Gtk::RESPONSE_CANCEL, shown);
  PumpUntil([] { return false; }, 0.3);
  answering.disconnect();
  EXPECT_EQ(shown, 0) << "no authorization dialog after leaving";
}

TEST_F(PairingFixture, AuthorizationPromptAnswersReachTheWorker) {
  std::atomic<int> promptAnswer{0};
  StartPairing(new ScriptedTransport([&](char*, ScriptedTransport& self) {
    promptAnswer = pDlgWizard->ShowMessageBox(&self.cancelled);
    return RESULT_CANCELLED;
  }));
  std::atomic<int> shown{0};
  sigc::connection answering = AnswerDialogs(Gtk::RESPONSE_OK, shown);
  EXPECT_TRUE(PumpUntil([&] { return promptAnswer != 0; }));
  answering.disconnect();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(promptAnswer, int(Gtk::RESPONSE_OK));
  syncThread.join();  // before the locals it uses go
}

TEST_F(PairingFixture, LeavingBehindAnOpenPromptClosesIt) {
  std::atomic<int> promptAnswer{0};
  StartPairing(new ScriptedTransport([&](char*, ScriptedTransport& self) {
    promptAnswer = pDlgWizard->ShowMessageBox(&self.cancelled);
    return RESULT_CANCELLED;
  }));
  // While the prompt is up (inside its own dialog loop), the window is closed behind it.
  bool left = false;
  sigc::connection leaving = Glib::signal_timeout().connect(
      [&] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
          if (dynamic_cast<Gtk::MessageDialog*>(w) && w->get_visible()) {
            wizard.cancelButton.clicked();
            left = true;
            return false;
          }
        }
        return true;
      },
      20);
  // Should the prompt stay up, this ends its loop after a while, so that the fault shows
  // as a failure instead of a hang.
  std::atomic<int> forced{0};
  sigc::connection rescue;
  Glib::signal_timeout().connect_once(
      [&] { rescue = AnswerDialogs(Gtk::RESPONSE_DELETE_EVENT, forced); }, 5000);
  ASSERT_TRUE(PumpUntil([&] { return left && !wizard.get_visible(); }));
  leaving.disconnect();
  PumpUntil([] { return false; }, 0.2);
  rescue.disconnect();
  EXPECT_EQ(forced, 0) << "the prompt stayed up after leaving";
  EXPECT_EQ(promptAnswer, int(Gtk::RESPONSE_CANCEL));
  EXPECT_FALSE(wizard.get_visible());
  for (Gtk::Window* w : Gtk::Window::list_toplevels())
    EXPECT_FALSE(dynamic_cast<Gtk::MessageDialog*>(w) && w->get_visible()) << "prompt closed";
}
