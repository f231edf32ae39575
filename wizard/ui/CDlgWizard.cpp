// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard window: its pages, the connection choice, the show-directly box, navigation
// and the small handlers. The pairing page's worker is in CDlgWizardPairing.cpp, the final
// page and the leave questions in CDlgWizardFinish.cpp, the settings in CDlgWizardConfig.cpp.
#include "CDlgWizard.h"

#include <gdkmm/rgba.h>

#include "CApp.h"
#include "FinalPageText.h"
#include "GuiThread.h"
#include "MessageCodes.h"
#include "Pictures.h"
#include "WindowPresenter.h"

// Builds the assistant window from its member widgets and steers it from page to page. The
// constructor fills the pages, appends them, connects the handlers and publishes the window
// through pDlgWizard; SetApp and GetConfig must follow before it is shown, because the first
// prepare signal already reads the settings. From then on on_assistant_prepare is the hub: it
// skips the introduction, starts the pairing worker or shows the outcome, depending on the page
// reached. The worker reports back through two dispatchers, and the globals below are shared with
// the other sources of the class.
CDlgWizard* pDlgWizard = nullptr;
// Loaded by GetConfig, read when the intro page is prepared, changed by the check box and saved by
// the destructor.
bool jumpIntro = false;
bool saveWifiPort = false;
bool saveUsbPort = false;
std::thread syncThread;
// Zero stands for "no answer yet": ShowMessageBox clears it before asking and polls until it
// changes.
std::atomic<int> msgResult{0};

namespace {

// The picture arrays are declared without a size, so the length must be the constant of the same
// picture; a mismatched pair would still compile.
void SetBlob(CImage& view, const unsigned char* blob, unsigned length, Gtk::Align halign,
             Gtk::Align valign) {
  view.SetImage(blob, length, halign, valign, 0);
}

void LeftAligned(Gtk::Label& label) { label.set_xalign(0.0f); }

}  // namespace

CDlgWizard::CDlgWizard()
    : titleLabel("TolvaneWizard v1.1.1"),
      introPage(Gtk::ORIENTATION_VERTICAL, 15),
      introPictures(Gtk::ORIENTATION_HORIZONTAL, 0),
      browserRow(Gtk::ORIENTATION_HORIZONTAL, 10),
      introLabel("Asistente para la conexión del equipo con el Kesa electrónico a través del "
                 "dispositivo móvil."),
      introDetailLabel("Este asistente le guiará en la configuración necesaria para el uso en "
                       "su PC de los certificados digitales del Kesa electrónico, a través de "
                       "su dispositivo móvil Android y la tecnología NFC."),
      browserLabel("El navegador web soportado actualmente es Mozilla Firefox. Consulte la "
                   "ayuda en la App Sarvinta para configurar la librería PKCS#11 en el "
                   "navegador web."),
      stepsPage(Gtk::ORIENTATION_VERTICAL, 10),
      stepsPictures(Gtk::ORIENTATION_HORIZONTAL, 0),
      connectionRow(Gtk::ORIENTATION_HORIZONTAL, 40),
      installLabel("- En primer lugar instale la App 'Sarvinta', disponible en 'Google Play "
                   "Store', en el dispositivo móvil destinado a funcionar como lector con el "
                   "Kesa electrónico."),
      connectionLabel("- Seleccione el tipo de conexión del PC/portátil con el dispositivo "
                      "móvil: mediante WiFi (ambos dispositivos deben estar conectados a la "
                      "misma red) o por cable USB (depuración USB habilitada)."),
      usagePage(Gtk::ORIENTATION_VERTICAL, 5),
      usageLabel1("- Al finalizar este asistente, los certificados digitales del Ruvo estarán "
                  "disponibles para autenticación y firma."),
      usageLabel2("- Mientras use el Ruvo, puede ocultar este asistente para que no aparezca "
                  "en primer plano."),
      usageLabel3("- Una vez haya terminado de usar el Kesa electrónico salga de la aplicación "
                  "pulsando en 'Cerrar'. Con esta operación se deja de tener acceso a la firma "
                  "con el Kesa electrónico."),
      pairingPage(Gtk::ORIENTATION_VERTICAL, 5),
      footerBox(Gtk::ORIENTATION_VERTICAL, 5),
      showDirectlyCheck("Mostrar esta ventana directamente al iniciar el asistente."),
      cancelButton("_Cancelar", true),
      finalPage(Gtk::ORIENTATION_VERTICAL, 5),
      finalTitleLabel(kFinishedTitle),
      finalMessageLabel(kFinishedText),
      finalHintLabel(kFinishedHint),
      hideButton("_Ocultar asistente", true),
      pairAgainButton(kPairAgainButton, true),
      pairingLabel("Vinculación") {
  introPictures.set_homogeneous(true);
  stepsPictures.set_homogeneous(true);
  connectionRow.set_homogeneous(true);

  set_border_width(12);
  set_default_size(600, 440);
  set_position(Gtk::WIN_POS_CENTER);
  override_background_color(Gdk::RGBA("#F5F5F5"), Gtk::STATE_FLAG_NORMAL);

  for (Gtk::Label* label :
       {&titleLabel, &introLabel, &introDetailLabel, &browserLabel, &installLabel,
        &connectionLabel, &usageLabel1, &usageLabel2, &usageLabel3, &finalTitleLabel,
        &finalMessageLabel, &finalHintLabel, &pairingLabel}) {
    label->set_line_wrap(true);
  }

  BuildIntroPage();
  BuildStepsPage();
  BuildUsagePage();
  BuildPairingPage();
  BuildFinalPage();

  Gtk::RadioButton::Group group = wifiButton.get_group();
  usbButton.set_group(group);

  AppendPages();
  ConnectSignals();
  ConnectAccessibility();

  progressStore = Gtk::ListStore::create(columns);
  progressView.set_model(progressStore);

  DescribeForAccessibility();
  askQuestion = [this](const Glib::ustring& title, const Glib::ustring& text) {
    return AskQuestionDialog(title, text);
  };

  show_all_children();
  pairAgainButton.hide();
  set_keep_above(true);

  workerDispatcher.connect(sigc::mem_fun(*this, &CDlgWizard::on_notification_from_worker_thread));
  messageDispatcher.connect(sigc::mem_fun(*this, &CDlgWizard::on_notification_from_usb_thread));
  pDlgWizard = this;
  // What the layers below show and read through the window.
  tolvane::SetPairingPeer(this);
  SetTransportPortsSource(&WizardTransportPorts);
}

CDlgWizard::~CDlgWizard() {
  SetConfig();
  // The worker has ended by now in every way out of the window (the leave question joins
  // it, and the final page is only reached through its last notification); joining here
  // just collects the thread so that its handle is not destroyed while joinable.
  if (syncThread.joinable()) syncThread.join();
  if (pDlgWizard == this) pDlgWizard = nullptr;
  if (tolvane::CurrentPairingPeer() == this) tolvane::SetPairingPeer(nullptr);
}

void CDlgWizard::BuildIntroPage() {
  titleLabel.set_yalign(0.0f);
  LeftAligned(introLabel);
  LeftAligned(introDetailLabel);
  introPage.pack_start(titleLabel, Gtk::PACK_EXPAND_WIDGET);
  introPage.pack_start(introLabel, Gtk::PACK_EXPAND_WIDGET);
  introPage.pack_start(introDetailLabel, Gtk::PACK_SHRINK);

  SetBlob(androidImage, android_inline, android_inline_length, Gtk::ALIGN_CENTER,
          Gtk::ALIGN_START);
  SetBlob(nfcImage, nfc_inline, nfc_inline_length, Gtk::ALIGN_CENTER, Gtk::ALIGN_START);
  introPictures.pack_start(androidImage, Gtk::PACK_EXPAND_WIDGET);
  introPictures.pack_start(nfcImage, Gtk::PACK_EXPAND_WIDGET);
  introPage.pack_start(introPictures, Gtk::PACK_EXPAND_WIDGET);

  SetBlob(browserImage, firefox_inline, firefox_inline_length, Gtk::ALIGN_START,
          Gtk::ALIGN_CENTER);
  browserRow.pack_start(browserImage, Gtk::PACK_EXPAND_WIDGET);
  browserRow.pack_start(browserLabel, Gtk::PACK_SHRINK);
  introPage.pack_start(browserRow, Gtk::PACK_EXPAND_WIDGET);
}

void CDlgWizard::BuildStepsPage() {
  LeftAligned(installLabel);
  LeftAligned(connectionLabel);
  stepsPage.pack_start(installLabel, Gtk::PACK_SHRINK);

  SetBlob(appLogoImage, logo_inline, logo_inline_length, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER);
  SetBlob(storeBadgeImage, gplay_inline, gplay_inline_length, Gtk::ALIGN_CENTER,
          Gtk::ALIGN_CENTER);
  stepsPictures.pack_start(appLogoImage, Gtk::PACK_EXPAND_WIDGET);
  stepsPictures.pack_start(storeBadgeImage, Gtk::PACK_EXPAND_WIDGET);
  stepsPage.pack_start(stepsPictures, Gtk::PACK_EXPAND_WIDGET);

  stepsPage.pack_start(connectionLabel, Gtk::PACK_SHRINK);

  SetBlob(wifiImage, wifi_inline, wifi_inline_length, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER);
  SetBlob(usbImage, usb_inline, usb_inline_length, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER);
  // Without a label the button shows its image next to the indicator.
  wifiButton.set_image(wifiImage);
  // Shows the picture whatever the desktop's setting for images in buttons is; it is the only
  // visible sign of which choice is which.
  wifiButton.set_always_show_image(true);
  usbButton.set_image(usbImage);
  usbButton.set_always_show_image(true);
  connectionRow.pack_start(wifiButton, Gtk::PACK_EXPAND_WIDGET);
  connectionRow.pack_start(usbButton, Gtk::PACK_EXPAND_WIDGET);
  stepsPage.pack_start(connectionRow, Gtk::PACK_EXPAND_WIDGET);
}

void CDlgWizard::BuildUsagePage() {
  for (Gtk::Label* label : {&usageLabel1, &usageLabel2, &usageLabel3}) {
    LeftAligned(*label);
    usagePage.pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  }
}

void CDlgWizard::BuildPairingPage() {
  pairingPage.pack_start(pairingLabel, Gtk::PACK_SHRINK);
  pairingPage.pack_start(progressView, Gtk::PACK_SHRINK);
  // Still without a picture here. It takes the space left between the progress list and the
  // footer, which is packed from the end and so stays at the bottom.
  pairingPage.pack_start(pairingImage, Gtk::PACK_EXPAND_WIDGET);
  footerBox.pack_start(showDirectlyCheck, Gtk::PACK_EXPAND_PADDING);
  footerBox.pack_end(cancelButton, Gtk::PACK_EXPAND_PADDING);
  pairingPage.pack_end(footerBox, Gtk::PACK_SHRINK, 2);
}

void CDlgWizard::BuildFinalPage() {
  LeftAligned(finalTitleLabel);
  LeftAligned(finalMessageLabel);
  LeftAligned(finalHintLabel);
  finalPage.pack_start(finalTitleLabel, Gtk::PACK_EXPAND_WIDGET);
  finalPage.pack_start(finalMessageLabel, Gtk::PACK_EXPAND_WIDGET);
  finalPage.pack_start(finalHintLabel, Gtk::PACK_SHRINK);
  finalPage.pack_end(hideButton, Gtk::PACK_EXPAND_PADDING);
  finalPage.pack_end(pairAgainButton, Gtk::PACK_EXPAND_PADDING);
}

// The order of the table must match the Page enum, because handlers compare get_current_page()
// with its values: pairingPage is the fourth entry, hence index 3, which is PairingPage. A page
// added in one place needs the same position in the other.
void CDlgWizard::AppendPages() {
  struct PageSetup {
    Gtk::Widget& page;
    const char* title;
    Gtk::AssistantPageType type;
    bool complete;
  };
  // The pairing page starts incomplete and of the progress type, which blocks the way forward
  // until on_notification_from_worker_thread marks it complete and moves on.
  const PageSetup pages[] = {
      {introPage, "Introducción", Gtk::ASSISTANT_PAGE_INTRO, true},
      {stepsPage, "Pasos previos", Gtk::ASSISTANT_PAGE_CONTENT, true},
      {usagePage, "Uso de la aplicación", Gtk::ASSISTANT_PAGE_CONTENT, true},
      {pairingPage, "Vinculación dispositivo y Ruvo", Gtk::ASSISTANT_PAGE_PROGRESS, false},
      {finalPage, "Finalización", Gtk::ASSISTANT_PAGE_SUMMARY, true},
  };
  for (const PageSetup& p : pages) {
    append_page(p.page);
    set_page_title(p.page, p.title);
    set_page_complete(p.page, p.complete);
    set_page_type(p.page, p.type);
  }
}

void CDlgWizard::ConnectSignals() {
  signal_prepare().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_prepare), true);
  signal_cancel().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_cancel), true);
  signal_close().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_close), true);
  signal_apply().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_apply), true);
  wifiButton.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_wifi), true);
  usbButton.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_usb), true);
  cancelButton.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_cancel),
                                        true);
  hideButton.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_minimize),
                                      true);
  showDirectlyCheck.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::on_assistant_jump),
                                             true);
  pairAgainButton.signal_clicked().connect(sigc::mem_fun(*this, &CDlgWizard::PairAgain), true);
  signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        drawnOnce = true;
        return false;
      },
      false);
}

// Screen readers (and tests through AT-SPI) find the pictures and the buttons that have
// no text of their own by these names.
void CDlgWizard::DescribeForAccessibility() {
  androidImage.Describe("Android", "Dispositivo móvil Android.");
  nfcImage.Describe("NFC", "Tecnología NFC para leer el Kesa electrónico.");
  browserImage.Describe("Navegador web", "Navegador web Mozilla Firefox.");
  appLogoImage.Describe("App Sarvinta", "Logotipo de la App Sarvinta.");
  storeBadgeImage.Describe("Google Play Store", "Disponible en Google Play Store.");
  wifiImage.Describe("WiFi", "Conexión mediante WiFi.");
  usbImage.Describe("Cable USB", "Conexión por cable USB.");
  // Provisional: DescribePairingPicture and later ShowCardPosition replace it to suit the picture
  // on show.
  pairingImage.Describe("Imagen de vinculación", "");
  wifiButton.get_accessible()->set_name("WiFi");
  wifiButton.get_accessible()->set_description(
      "Conexión mediante WiFi: ambos dispositivos deben estar conectados a la misma red.");
  usbButton.get_accessible()->set_name("Cable USB");
  usbButton.get_accessible()->set_description(
      "Conexión por cable USB: la depuración USB debe estar habilitada.");
  progressView.get_accessible()->set_name("Progreso de la vinculación");
  // Filled by DescribeProgress. With the first row in progress it reads "Vinculando dispositivo.
  // (en curso) Recuperando certificados del Ruvo (pendiente) Finalizando asistente. (pendiente)".
  progressView.get_accessible()->set_description("");
}

// De-iconifying alone is not enough: mutter leaves the keyboard with the application the
// user worked in unless the request carries a fresh timestamp. A wizard not on screen (not
// shown yet, or hidden on the way out) stays so.
void CDlgWizard::show() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (get_visible()) tolvane::BringBack(*this);
}

void CDlgWizard::ShowAgain() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (!get_visible()) return;
  if (!tolvane::OnWayland(*this) || is_active()) {
    show();
    return;
  }
  // A dialog or prompt of ours that is up keeps the front: it is the one brought back. On
  // Wayland it has no parent, so a compositor that honours the request (KWin) would raise
  // the wizard over it and give the wizard its keyboard; a window mapped anew would too.
  if (Gtk::Window* dialog = tolvane::AnotherWindowShown(*this)) {
    tolvane::BringBack(*dialog);
    return;
  }
  MapAnew();
}

// Hiding destroys the window's Wayland surface role; showing again makes a new one,
// which the compositor maps like a new window: un-minimised, in front, with the keyboard.
// The application is held meanwhile, since hiding its only window would end the program.
void CDlgWizard::MapAnew() {
  // Read before hiding, since mapping makes the assistant start again at its first page.
  const int page = get_current_page();
  // Fetched before hide(), because gtkmm takes a hidden window out of its application and the
  // window could not name it afterwards.
  Glib::RefPtr<Gtk::Application> application = get_application();
  if (application) application->hold();
  // From here until the old page is back, on_assistant_prepare ignores every page. A wizard on the
  // final page would otherwise run ShowOutcome, and with it StartThread, a second time.
  mappingAnew = true;
  hide();
  // Put back before release() drops the hold, so that the application again has a window to keep
  // it running.
  if (application) application->add_window(*this);
  // Named with its base class because the wizard's own show() acts only on a visible window and
  // would do nothing here.
  Gtk::Assistant::show();
  set_current_page(page);
  mappingAnew = false;
  if (application) application->release();
  present();
}

void CDlgWizard::minimize() {
  TOLVANE_ASSERT_GUI_THREAD();
  iconify();
}

// Goes by the page index and ignores the widget passed in. Steps and usage pages need no
// preparation.
void CDlgWizard::on_assistant_prepare(Gtk::Widget*) {
  if (mappingAnew) return;
  switch (get_current_page()) {
    // With jumpIntro set, page 0 leads straight to page 3. The connection choice is never shown on
    // that way, so pairing uses the interface kind that GetConfig loaded.
    case IntroPage:
      // Switching emits prepare again, now for the pairing page.
      if (jumpIntro) set_current_page(PairingPage);
      return;
    case PairingPage:
      if (pairingStarted) return;  // pairing runs once per run
      // If this changes the box, its clicked signal runs on_assistant_jump, which writes the same
      // value back to jumpIntro.
      showDirectlyCheck.set_active(jumpIntro);
      // The core must know the interface kind before StartPairing launches the thread that calls
      // Connect.
      if (app) app->SetInterface(interfaceType);
      DescribePairingPicture();
      StartPairing();
      return;
    case FinalPage:
      ShowOutcome();
      return;
    default:
      return;
  }
}

void CDlgWizard::DescribePairingPicture() {
  // With no picture in place the name stays neutral, so that a screen reader does not tell the
  // user to scan a code that is not there. Any kind other than WiFi is described as the cable.
  if (!pairingImage.GetPixbuf()) {
    pairingImage.Describe("Imagen de vinculación", "");
  } else if (interfaceType == tolvane::INTERFACE_WIFI) {
    pairingImage.Describe("Código QR de vinculación",
                          "Escanee este código con la App Sarvinta del dispositivo móvil para "
                          "vincularlo con el equipo por WiFi.");
  } else {
    pairingImage.Describe("Cable USB",
                          "Conecte el dispositivo móvil al equipo con un cable USB y abra la "
                          "App Sarvinta.");
  }
}

// Apply belongs to confirmation pages, and no page here has that type.
void CDlgWizard::on_assistant_apply() {}

// Only records the choice; the core receives it when the pairing page is first prepared, and the
// destructor saves it.
void CDlgWizard::on_assistant_wifi() { interfaceType = tolvane::INTERFACE_WIFI; }

void CDlgWizard::on_assistant_usb() { interfaceType = tolvane::INTERFACE_USB; }

// Iconifies without ending anything: the window stays visible to GTK, so the application and the
// service keep running.
void CDlgWizard::on_assistant_minimize() { minimize(); }

// Takes effect at the next visit to the intro page, normally the next start, once the destructor
// has saved it.
void CDlgWizard::on_assistant_jump() { jumpIntro = showDirectlyCheck.get_active(); }
