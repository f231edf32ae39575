// SPDX-License-Identifier: LGPL-2.1-or-later
// The final page for each outcome of pairing, and the ways out of the wizard.
#include <atkmm/object.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtkmm/dialog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CApp.h"
#include "CDlgWizard.h"
#include "LocalLink.h"
#include "FinalPageText.h"
#include "ResultCodes.h"
#include "SocketPairTransport.h"
#include "UiTestSupport.h"

using namespace tolvane;

namespace {

// The expected texts are written out here, so the outcome table checks the wording itself. The
// lost link test further down compares with named constants from the included headers instead, and
// so follows a change of wording made there.
constexpr const char kSuccessTitle[] = "El asistente ha finalizado.";
constexpr const char kSuccessText[] =
    "Se ha establecido correctamente la conexión con el dispositivo. Puede hacer uso de los "
    "certificados digitales.";
constexpr const char kErrorTitle[] = "El asistente ha finalizado con errores o advertencias.";
// The labels are compared for equality, so the twenty spaces and the line break are part of the
// expected text, joined directly to the end of the two messages that use it.
const std::string kMoreInformation =
    std::string(20, ' ') + "\nPara más información:\nhttps://www.kesaelectronico.es/renovacion";

// One row of the table: the code put into the wizard and what the final page must then show. The
// message is a std::string because the key file rows are built at run time around a path. The last
// flag drives two checks, the hide button and the running service, so the two cannot differ within
// a row.
struct OutcomeCase {
  uint32_t code;
  const char* pageTitle;
  const char* firstLabel;
  std::string message;
  bool hintShown;
  bool hideShown;  // and the local service started
};

}  // namespace

// No pairing runs here. Each row puts its code straight into wizard.result and calls ShowOutcome,
// which picks the texts, shows or hides the hint and the button, and starts the service when the
// code leaves usable certificates. RESULT_CERT_UNVERIFIED is the mixed case: the error title and
// no hint, yet the service runs and the hide button is there.
TEST(FinalPage, ShowsEveryOutcome) {
  EnsureGtk();
  TempHome home;
  // The key file messages must name this path under the temporary home. The test writes nothing
  // there, and the key file rows differ in their code alone, so the text has to come from the code
  // and not from a look at the file.
  const std::string key = home.File("tolvane_ecdh.key");
  // The last two rows cover codes without a text of their own. The general message ends with the
  // code in eight hexadecimal digits, padded with zeros: 111 is 6 * 16 + 15, which gives
  // 0x0000006f.
  const OutcomeCase cases[] = {
      {RESULT_OK, "Vinculación finalizada", kSuccessTitle, kSuccessText, true, true},
      {RESULT_CERT_UNVERIFIED, "Finalización", kErrorTitle,
       "No se ha podido comprobar el estado de sus certificados, pero puede hacer uso de ellos "
       "mientras los servicios electrónicos lo permitan.",
       false, true},
      {RESULT_CANCELLED, "Finalización", kErrorTitle, "El usuario ha cancelado el proceso.", false,
       false},
      {RESULT_CERT_EXPIRED, "Finalización", kErrorTitle,
       "Los certificados del Ruvo ha expirado. Puede renovarlos en los Puntos de Actualización "
       "del Kesa (KAR) existentes en las oficinas de Expedición del OTV." + kMoreInformation,
       false, false},
      {RESULT_CERT_REVOKED, "Finalización", kErrorTitle,
       "Los certificados del Ruvo están revocados. Puede renovarlos en los Puntos de "
       "Actualización del Kesa (KAR) existentes en las oficinas de Expedición del OTV." +
           kMoreInformation,
       false, false},
      {STATUS_PIN_BLOCKED, "Finalización", kErrorTitle,
       "Ha alcanzado el número máximo de intentos de verificación de PIN. El Ruvo está "
       "bloqueado.",
       false, false},
      {RESULT_INVALID_DATA, "Finalización", kErrorTitle,
       "Se ha producido un error en la comunicación con la App. Si está optando por la conexión "
       "por cable USB, la App Sarvinta debe estar previamente abierta en el medio de conexión "
       "por USB.",
       false, false},
      {RESULT_VERSION_MISMATCH, "Finalización", kErrorTitle,
       "La versión de la App del móvil no es compatible con la versión del software para PC. "
       "Actualice ambos a la última versión disponible.",
       false, false},
      {RESULT_NO_DEVICE, "Finalización", kErrorTitle,
       "No se ha detectado ningún dispositivo móvil conectado al equipo. Compruebe la "
       "depuración USB activa y el modo MTP para transferencia de archivos.",
       false, false},
      {RESULT_KEYFILE_MISSING, "Finalización", kErrorTitle,
       "No se ha encontrado el fichero de clave para la conexión USB (" + key +
           "). La clave la entrega el proveedor de la App Sarvinta, que guarda en el móvil la "
           "parte pública que le corresponde: guárdela en ese fichero (64 dígitos "
           "hexadecimales, permisos 600) e inténtelo de nuevo.",
       false, false},
      {RESULT_KEYFILE_UNREADABLE, "Finalización", kErrorTitle,
       "No se ha podido leer el fichero de clave para la conexión USB (" + key + ").", false,
       false},
      {RESULT_KEYFILE_TOO_OPEN, "Finalización", kErrorTitle,
       "El fichero de clave para la conexión USB (" + key +
           ") no es seguro: debe pertenecer a su usuario y no ser legible por otros usuarios "
           "(permisos 600).",
       false, false},
      {RESULT_KEYFILE_MALFORMED, "Finalización", kErrorTitle,
       "El fichero de clave para la conexión USB (" + key +
           ") no es válido: debe contener 64 dígitos hexadecimales, la clave que entrega el "
           "proveedor de la App Sarvinta.",
       false, false},
      {RESULT_SERVICE_NOT_STARTED, "Finalización", kErrorTitle,
       "No se ha podido iniciar el servicio de firma. Las aplicaciones no podrán usar sus "
       "certificados.",
       false, false},
      {RESULT_ADB_FORWARD_FAILED, "Finalización", kErrorTitle,
       "No se ha podido redirigir el puerto de la conexión USB hacia el móvil. Compruebe el "
       "cable y que la depuración USB siga activa.",
       false, false},
      {RESULT_USB_PORT_FOREIGN, "Finalización", kErrorTitle,
       "El puerto de la conexión USB está ocupado por un programa de otro usuario del equipo. "
       "Por seguridad no se le ha enviado nada y se ha cancelado la vinculación.",
       false, false},
      {RESULT_ADB_SERVER_FOREIGN, "Finalización", kErrorTitle,
       "El servidor de depuración Android (adb) de este equipo pertenece a otro usuario. Por "
       "seguridad no se ha utilizado y se ha cancelado la vinculación.",
       false, false},
      {RESULT_FAIL, "Finalización", kErrorTitle, "Se ha producido un error inesperado. 0x80004005.",
       false, false},
      {111, "Finalización", kErrorTitle, "Se ha producido un error inesperado. 0x0000006f.", false,
       false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
    // A new app and wizard for each row, so nothing shown or started by one outcome carries over
    // to the next. The app is declared first and therefore destroyed last, which keeps the pointer
    // given to SetApp valid for the wizard's whole life.
    CApp app;
    app.Initialize();
    CDlgWizard wizard;
    wizard.SetApp(&app);
    wizard.result = c.code;
    wizard.ShowOutcome();
    EXPECT_EQ(wizard.get_page_title(wizard.finalPage), c.pageTitle);
    EXPECT_EQ(wizard.finalTitleLabel.get_text(), c.firstLabel);
    EXPECT_EQ(wizard.finalMessageLabel.get_text(), c.message);
    EXPECT_EQ(wizard.finalHintLabel.get_visible(), c.hintShown);
    EXPECT_EQ(wizard.hideButton.get_visible(), c.hideShown);
    // Nothing in the loop calls StartThread, so a joinable thread here can only come from
    // ShowOutcome.
    EXPECT_EQ(app.hThread.joinable(), c.hideShown) << "the local service runs only after a "
                                                      "usable pairing";
    // Called for every row, also where no service was started, so that a listener on the shared
    // rendezvous path does not outlive its row.
    app.StopThread();
  }
}

// A pairing that went well must still end as a failure when the service cannot take its path:
// ShowOutcome tries to start it, and the reason it could not replaces the pairing's own result.
// The second half checks the opposite case, where what stands on the path belongs to the user who
// runs the test.
TEST(FinalPage, ServiceThatCannotStartEndsAsAFailureWithItsReason) {
  // Another user holds the rendezvous path: a directory is enough, and no unlink, not even
  // root's, takes it away.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  EnsureGtk();
  // mkdir fails with EEXIST if something is already on the path, so the test stops there with the
  // reason printed instead of working on a leftover.
  ASSERT_EQ(::mkdir(kRendezvousSocketPath, 0755), 0) << std::strerror(errno);
  // The owner is what matters: the process runs as user 0, so any other id makes the directory
  // someone else's. Giving a file away needs root, hence the skip above.
  ASSERT_EQ(::chown(kRendezvousSocketPath, 65534, 65534), 0);
  // These are the two outcomes for which the table above expects a running service, so both reach
  // the attempt to start it.
  for (const uint32_t pairing : {RESULT_OK, RESULT_CERT_UNVERIFIED}) {
    SCOPED_TRACE(testing::Message() << "pairing ended with 0x" << std::hex << pairing);
    CApp app;
    app.Initialize();
    CDlgWizard wizard;
    wizard.SetApp(&app);
    wizard.result = pairing;
    wizard.ShowOutcome();
    // The pairing's code is overwritten, not just hidden by the text, so whoever reads
    // wizard.result afterwards sees the failure.
    EXPECT_EQ(wizard.result, RESULT_SERVICE_PATH_TAKEN);
    EXPECT_EQ(wizard.get_page_title(wizard.finalPage), "Finalización");
    EXPECT_EQ(wizard.finalTitleLabel.get_text(), kErrorTitle);
    EXPECT_EQ(wizard.finalMessageLabel.get_text(),
              "No se ha podido iniciar el servicio de firma: el fichero "
              "/tmp/ruvoWizard_service.socket pertenece a otro usuario del equipo. Las "
              "aplicaciones no podrán usar sus certificados hasta que se elimine ese fichero.");
    EXPECT_FALSE(wizard.finalHintLabel.get_visible());
    EXPECT_FALSE(wizard.hideButton.get_visible());
    EXPECT_FALSE(app.hThread.joinable()) << "no listener thread is left behind";
  }
  ::rmdir(kRendezvousSocketPath);

  // Our own stale file is no obstacle: the service takes the path over.
  {
    // An ordinary file that nobody listens on, owned by the user running the test. The descriptor
    // is closed at once because the name on the path is all that is needed.
    const int fd = ::open(kRendezvousSocketPath, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  CApp app;
  app.Initialize();
  CDlgWizard wizard;
  wizard.SetApp(&app);
  // No result is set before this call: a new wizard already holds the value of RESULT_OK, so it is
  // treated as a finished pairing.
  wizard.ShowOutcome();
  EXPECT_EQ(wizard.result, RESULT_OK);
  EXPECT_EQ(wizard.get_page_title(wizard.finalPage), "Vinculación finalizada");
  EXPECT_TRUE(app.hThread.joinable());
  app.StopThread();
}

namespace {

// A wizard shown on a given page, whose questions the test answers.
struct LeavingFixture : testing::Test {
  // The app is initialized and handed over before the wizard is shown, since page handlers may
  // need it. jumpIntro lives outside the fixture, so it is set again for each test rather than
  // trusted to keep its value.
  void SetUp() override {
    EnsureGtk();
    jumpIntro = false;
    app.Initialize();
    wizard.SetApp(&app);
    // Takes the place of a dialog that would wait for a person. The answer is read when the
    // question is asked, so a test can change it between two signals. The last title and text are
    // kept for the test to compare.
    wizard.askQuestion = [this](const Glib::ustring& title, const Glib::ustring& text) {
      askedTitle = title;
      askedText = text;
      return answer;
    };
    // The qualified call runs the toolkit's own show, whatever CDlgWizard may declare under that
    // name.
    wizard.Gtk::Assistant::show();
    PumpPending();
  }
  // Runs after a failed assertion too, and before the members are destroyed, so the service is
  // stopped while the app and wizard still exist.
  void TearDown() override { app.StopThread(); }

  // Must stay the first member: members are built in order of declaration, and the wizard needs
  // GTK ready in its constructor, long before SetUp runs. For the same reason the app stands
  // before the wizard, which points to it.
  GtkReady gtk;
  TempHome home;
  CApp app;
  CDlgWizard wizard;
  int answer = Gtk::RESPONSE_OK;
  Glib::ustring askedTitle, askedText;
};

}  // namespace

TEST_F(LeavingFixture, CancelOnAnIntroductoryPage) {
  wizard.set_current_page(CDlgWizard::StepsPage);
  answer = Gtk::RESPONSE_CANCEL;
  // Emits the signal that the assistant's Cancel button sends, so the handler runs without a real
  // click and has finished when the call returns.
  g_signal_emit_by_name(wizard.gobj(), "cancel");
  EXPECT_EQ(askedTitle, "Salir");
  EXPECT_EQ(askedText, "Se dispone a abandonar el asistente. ¿Desea continuar?");
  EXPECT_TRUE(wizard.get_visible()) << "Cancel changes nothing";
  // A refused exit must not leave a trace: the result turns into RESULT_CANCELLED only once the
  // user agrees.
  EXPECT_EQ(wizard.result, 0u);

  answer = Gtk::RESPONSE_OK;
  g_signal_emit_by_name(wizard.gobj(), "cancel");
  EXPECT_FALSE(wizard.get_visible());
  EXPECT_EQ(wizard.result, RESULT_CANCELLED);
}

TEST_F(LeavingFixture, ExitFromTheSummaryPageStopsTheService) {
  // Arriving on the page is enough to start the service; the test never calls ShowOutcome itself.
  wizard.set_current_page(CDlgWizard::FinalPage);  // result 0: the service starts
  ASSERT_TRUE(app.hThread.joinable());
  answer = Gtk::RESPONSE_CANCEL;
  g_signal_emit_by_name(wizard.gobj(), "close");
  EXPECT_EQ(askedTitle, "Salir de la aplicación");
  EXPECT_EQ(askedText,
            "La aplicación se cerrará y se detendrá la comunicación con el móvil. ¿Desea "
            "continuar?");
  EXPECT_TRUE(wizard.get_visible());
  EXPECT_TRUE(app.hThread.joinable()) << "still serving after Cancel";

  answer = Gtk::RESPONSE_OK;
  g_signal_emit_by_name(wizard.gobj(), "close");
  EXPECT_FALSE(wizard.get_visible());
  EXPECT_FALSE(app.hThread.joinable()) << "the service was stopped";
  // Leaving after a usable pairing also ends as RESULT_CANCELLED, the same code as leaving from an
  // introductory page.
  EXPECT_EQ(wizard.result, RESULT_CANCELLED);
}

// The signal is the "cancel" of the introductory page test, yet the question is the one about
// stopping the service: the page decides what is asked, not the signal.
TEST_F(LeavingFixture, WindowCloseOnTheSummaryPageAsksTheExitQuestion) {
  wizard.set_current_page(CDlgWizard::FinalPage);
  answer = Gtk::RESPONSE_OK;
  g_signal_emit_by_name(wizard.gobj(), "cancel");
  EXPECT_EQ(askedTitle, "Salir de la aplicación");
  EXPECT_FALSE(wizard.get_visible());
  EXPECT_FALSE(app.hThread.joinable());
}

namespace {

// The wizard on its final page after a pairing over a link whose phone end the test holds.
struct PairedFixture : LeavingFixture {
  // The order matters: the link has to be in place before the final page is reached, because that
  // is when the service starts and the watch on the link begins. The two assertions at the end
  // make sure that a later loss can be noticed at all.
  void SetUp() override {
    LeavingFixture::SetUp();
    app.resetPauseMs = 0;
    app.pInterface = SocketPairTransport::Create(phoneEnd);
    ASSERT_NE(app.pInterface, nullptr);
    wizard.set_current_page(CDlgWizard::FinalPage);
    ASSERT_TRUE(app.hThread.joinable());
    ASSERT_TRUE(app.linkWatch.Watching());
  }
  // The service stops first, then Reset closes the link, and the phone end is closed last so that
  // the close command still has a peer to go to. A test that closed the phone end itself has set
  // it to -1.
  void TearDown() override {
    LeavingFixture::TearDown();
    app.Reset();
    if (phoneEnd >= 0) ::close(phoneEnd);
  }
  // Looks only for the name on the path; it does not connect, so it says nothing about whether
  // someone answers.
  bool RendezvousThere() const { return ::access(kRendezvousSocketPath, F_OK) == 0; }

  int phoneEnd = -1;
};

}  // namespace

// Both cases run in one wizard, one after the other, so the second also proves that pairing again
// really leads back to a working final page.
TEST_F(PairedFixture, LostLinkOrStoppedServiceOffersToPairAgain) {
  const struct {
    const char* name;
    bool linkLost;  // else the service listener had to stop
    const char* pageTitle;
    const char* title;
    const char* text;
  } cases[] = {
      {"the phone closed the link", true, kLinkLostPageTitle, kLinkLostTitle, kLinkLostText},
      {"the listener stopped", false, kServiceStoppedPageTitle, kServiceStoppedTitle,
       kServiceStoppedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp paired for the first case. That case ends with no link and the wizard on the steps
    // page, so the second gets a new socket pair and goes to the final page again, which restarts
    // the service and the watch.
    if (!app.pInterface) {  // the case before dropped it: paired again
      app.pInterface = SocketPairTransport::Create(phoneEnd);
      wizard.set_current_page(CDlgWizard::FinalPage);
    }
    ASSERT_TRUE(RendezvousThere());
    if (c.linkLost) {
      ::close(phoneEnd);
      // Marks the descriptor as gone, so TearDown does not close a number that may since have been
      // given to something else.
      phoneEnd = -1;
    } else {
      // Only the report is made, and the test does not stop the listener itself. The later checks
      // on the thread and the path therefore show that the wizard's reaction clears the service
      // away.
      app.ReportListenerStopped();
    }
    // The loss reaches the wizard through the main loop, so the loop has to run before anything
    // changes. The button is the sign to wait for; the texts are read after it.
    ASSERT_TRUE(PumpUntil([&] { return wizard.pairAgainButton.get_visible(); }))
        << "the loss was not noticed";
    EXPECT_EQ(wizard.get_page_title(wizard.finalPage), c.pageTitle);
    EXPECT_EQ(wizard.get_title(), c.pageTitle);
    EXPECT_EQ(wizard.finalTitleLabel.get_text(), c.title);
    EXPECT_EQ(wizard.finalMessageLabel.get_text(), c.text);
    EXPECT_EQ(wizard.finalHintLabel.get_text(), kPairAgainHint);
    EXPECT_TRUE(wizard.finalHintLabel.get_visible());
    EXPECT_FALSE(wizard.hideButton.get_visible()) << "nothing is served to hide behind";
    // Told to screen readers as a page of its own, though the page stays the same.
    EXPECT_TRUE(PumpUntil([&] {
      // The accessible object may be null, and the description may arrive later than the labels,
      // so this is polled on its own.
      auto accessible = wizard.get_accessible();
      return accessible && accessible->get_description().find(c.title) != Glib::ustring::npos;
    })) << "the page's message is not given to screen readers";
    // The service is gone (applications see no token) and so is the link.
    EXPECT_FALSE(app.hThread.joinable());
    EXPECT_FALSE(RendezvousThere());
    EXPECT_EQ(app.pInterface, nullptr);
    EXPECT_EQ(app.certCount, 0u);

    wizard.pairAgainButton.clicked();
    PumpPending();
    EXPECT_EQ(wizard.get_current_page(), CDlgWizard::StepsPage) << "back to the choice of link";
    // The final page starts the service according to this value, so it must be back at RESULT_OK
    // for the next case to be served.
    EXPECT_EQ(wizard.result, RESULT_OK);
    EXPECT_EQ(wizard.finalTitleLabel.get_text(), kFinishedTitle);
    EXPECT_EQ(wizard.finalMessageLabel.get_text(), kFinishedText);
    EXPECT_TRUE(wizard.hideButton.get_visible());
    EXPECT_FALSE(wizard.pairAgainButton.get_visible());
    // The assistant lets the user go forward only from a complete page, so clearing this keeps the
    // old pairing from being skipped through.
    EXPECT_FALSE(wizard.get_page_complete(wizard.pairingPage)) << "a new pairing must run";
  }
}

// Leaving is requested from inside the question's own callback, while the handler of "close" still
// waits for the answer. The wizard must leave once, stop the service and ask nothing more, but
// keep the link open.
TEST_F(PairedFixture, SessionEndLeavesAsTheExitQuestionDoes) {
  // A question on screen when the session ends is closed, and then nothing more is asked.
  int asked = 0;
  wizard.askQuestion = [&](const Glib::ustring&, const Glib::ustring&) {
    ++asked;
    wizard.LeaveForSessionEnd();  // the signal arrives while the question is up
    // This answer normally means stay. The wizard has to leave all the same, because the end of
    // the session outweighs it.
    return int(Gtk::RESPONSE_CANCEL);
  };
  g_signal_emit_by_name(wizard.gobj(), "close");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(wizard.get_visible());
  EXPECT_EQ(wizard.result, RESULT_CANCELLED);
  EXPECT_FALSE(app.hThread.joinable()) << "the service was stopped";
  EXPECT_FALSE(RendezvousThere());
  // The link stays whole for the close command that main sends next.
  ASSERT_NE(app.pInterface, nullptr);
  EXPECT_TRUE(app.IsConnected());
  // Gives a late notice of a lost link the chance to appear before its absence is checked.
  PumpPending();
  EXPECT_FALSE(wizard.pairAgainButton.get_visible()) << "leaving is no lost link";
  app.Reset();
  const std::vector<uint8_t> sent = DrainSocket(phoneEnd);
  // Nothing has read the phone end before this point, so an exact size also shows that no other
  // bytes were sent over the link since it was made.
  ASSERT_EQ(sent.size(), 20u) << "one encrypted close command";
  EXPECT_EQ(sent[0], 16u);
}
