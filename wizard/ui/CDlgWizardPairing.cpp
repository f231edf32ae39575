// SPDX-License-Identifier: LGPL-2.1-or-later
// The pairing page: the three-row progress list, the worker thread that pairs with the
// phone and reads the certificates, and the USB authorization prompt it may ask for.
// The worker never touches a widget: every display change goes through guiQueue.
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/messagedialog.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "CApp.h"
#include "CDlgWizard.h"
#include "CInterface.h"
#include "GuiThread.h"
#include "CardPicture.h"
#include "Pictures.h"
#include "ResultCodes.h"
#include "WindowPresenter.h"

namespace {

const char* const kStepTexts[3] = {"Vinculando dispositivo.", "Recuperando certificados del Ruvo",
                                   "Finalizando asistente."};
const char* const kStateNames[4] = {"pendiente", "en curso", "completado", "error"};
const unsigned char* const kStateBlobs[4] = {nonewin_inline, checkingwin_inline,
                                             checkedwin_inline, errorwin_inline};

// The worker's thread function: pairs, then reads the certificates, then reports.
void* SynchronousIoWorker(void*) {
  CDlgWizard* wizard = pDlgWizard;
  if (wizard == nullptr || wizard->app == nullptr) return nullptr;
  CApp& app = *wizard->app;

  char deviceInfo[kDeviceInfoSize] = {};
  wizard->UpdateIconList(0, CDlgWizard::Checking);
  uint32_t rc = app.Connect(deviceInfo);
  if (rc != tolvane::RESULT_OK) {
    wizard->UpdateIconList(0, CDlgWizard::Error);
    wizard->result = rc;
    wizard->notify();
    return nullptr;
  }
  deviceInfo[kDeviceInfoSize - 1] = '\0';  // the transport's text, ended whatever it wrote
  wizard->ShowCardPosition(deviceInfo);
  wizard->UpdateIconList(0, CDlgWizard::Checked);
  wizard->UpdateIconList(1, CDlgWizard::Checking);

  rc = app.GetCertificate();
  if (rc != tolvane::RESULT_OK && rc != tolvane::RESULT_CERT_UNVERIFIED) {
    wizard->UpdateIconList(1, CDlgWizard::Error);
    wizard->result = rc;
    wizard->notify();
    return nullptr;
  }
  wizard->UpdateIconList(1, CDlgWizard::Checked);
  wizard->UpdateIconList(2, CDlgWizard::Checking);
  if (rc == tolvane::RESULT_CERT_UNVERIFIED) {
    wizard->result = rc;
    wizard->UpdateIconList(2, CDlgWizard::Error);
  } else {
    wizard->UpdateIconList(2, CDlgWizard::Checked);
  }
  wizard->notify();
  return nullptr;
}

Glib::RefPtr<Gdk::Pixbuf> Decode(const unsigned char* blob, unsigned length) {
  return Gdk::Pixbuf::create_from_inline(int(length), blob, false);
}

}  // namespace

void CDlgWizard::add_rows() {
  TOLVANE_ASSERT_GUI_THREAD();
  try {
    statePictures[None] = Decode(nonewin_inline, nonewin_inline_length);
    statePictures[Checking] = Decode(checkingwin_inline, checkingwin_inline_length);
    statePictures[Checked] = Decode(checkedwin_inline, checkedwin_inline_length);
    statePictures[Error] = Decode(errorwin_inline, errorwin_inline_length);
  } catch (const Glib::Error& e) {
    std::cerr << "PixbufError: " << e.what() << std::endl;
    return;
  }
  for (unsigned i = 0; i < 4; ++i) {
    unsigned length = 0;
    const unsigned char* blob = DoubleSizeOf(kStateBlobs[i], &length);
    try {
      if (blob) doubleStatePictures[i] = Decode(blob, length);
    } catch (const Glib::Error& e) {
      std::cerr << "PixbufError: " << e.what() << std::endl;
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    rows[i] = progressStore->append();
    (*rows[i])[columns.stepText] = kStepTexts[i];
    (*rows[i])[columns.stateIcon] = statePictures[None];
    (*rows[i])[columns.stateText] = kStateNames[None];
  }
  DescribeProgress();
}

// Applied after the row's picture: on a screen with a scale factor of 2 or more the cell
// draws the state's double-size picture at the same size, instead of the 1x one enlarged.
void CDlgWizard::DrawStateIcon(Gtk::CellRenderer* renderer, const Gtk::TreeModel::iterator& row) {
  const int scale = progressView.get_scale_factor();
  auto window = progressView.get_window();
  if (scale < 2 || !window || !row) return;
  const Glib::RefPtr<Gdk::Pixbuf> shown = (*row)[columns.stateIcon];
  for (unsigned i = 0; i < 4; ++i) {
    if (!shown || shown != statePictures[i] || !doubleStatePictures[i]) continue;
    cairo_surface_t* surface =
        gdk_cairo_surface_create_from_pixbuf(doubleStatePictures[i]->gobj(), 2, window->gobj());
    g_object_set(renderer->gobj(), "surface", surface, nullptr);
    cairo_surface_destroy(surface);
    return;
  }
}

void CDlgWizard::UpdateIconList(unsigned row, unsigned state) {
  if (row > 2) return;
  guiQueue.Post([this, row, state] { ApplyIconState(row, state); });
}

void CDlgWizard::ApplyIconState(unsigned row, unsigned state) {
  TOLVANE_ASSERT_GUI_THREAD();
  if (!rows[row]) return;
  const bool shown = state == Checking || state == Checked || state == Error;
  (*rows[row])[columns.stateIcon] = shown ? statePictures[state] : Glib::RefPtr<Gdk::Pixbuf>();
  rowStates[row] = shown ? state : None;
  (*rows[row])[columns.stateText] = shown ? kStateNames[state] : "";
  DescribeProgress();
  if (shown) SayProgress(row);
}

// Each step's new state is said as it happens: the list has no focus while it changes.
void CDlgWizard::SayProgress(unsigned row) {
  announcer.Say(Glib::ustring(kStepTexts[row]) + ": " + kStateNames[rowStates[row]] + ".");
}

// The list's accessible description reads the rows and their states, since the state
// icons have no text of their own.
void CDlgWizard::DescribeProgress() {
  Glib::ustring text;
  for (unsigned i = 0; i < 3; ++i) {
    if (!rows[i]) continue;
    if (!text.empty()) text += " ";
    text += Glib::ustring(kStepTexts[i]) + " (" + kStateNames[rowStates[i]] + ")";
  }
  progressView.get_accessible()->set_description(text);
}

void CDlgWizard::ShowCardPosition(const char* deviceInfo) {
  const CardPicture picture = CardPictureFor(deviceInfo);
  guiQueue.Post([this, picture] {
    pairingLabel.set_text(
        "Aproxime y mantenga el Ruvo para leer los certificados. Tome como referencia la "
        "ilustración inferior.");
    pairingImage.SetImage(picture.blob, picture.length, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, 0);
    pairingImage.Describe(picture.name, picture.description);
    // The instruction changes on a label without focus, and the picture shows where to
    // hold the card: both are said, or a blind user would not know the card is awaited.
    announcer.Say(pairingLabel.get_text() + " " + picture.description);
  });
}

void CDlgWizard::notify() { workerDispatcher.emit(); }

void CDlgWizard::StartPairing() {
  TOLVANE_ASSERT_GUI_THREAD();
  if (pairingStarted || syncThread.joinable()) return;
  pairingStarted = true;
  add_rows();
  // A pairing again in the same run finds the columns there already.
  if (progressView.get_n_columns() == 0) AddProgressColumns();
  syncThread = std::thread(SynchronousIoWorker, nullptr);
}

void CDlgWizard::AddProgressColumns() {
  auto* iconRenderer = Gtk::manage(new Gtk::CellRendererPixbuf());
  const int count = progressView.append_column("Estado", *iconRenderer);
  if (Gtk::TreeViewColumn* column = progressView.get_column(count - 1)) {
    column->add_attribute(iconRenderer->property_pixbuf(), columns.stateIcon);
    column->set_cell_data_func(*iconRenderer,
                               sigc::mem_fun(*this, &CDlgWizard::DrawStateIcon));
    auto* stateRenderer = Gtk::manage(new Gtk::CellRendererText());
    column->pack_start(*stateRenderer, false);
    column->add_attribute(stateRenderer->property_text(), columns.stateText);
  }
  auto* textColumn = Gtk::manage(new Gtk::TreeViewColumn("Descripción", columns.stepText));
  textColumn->set_expand(true);
  progressView.append_column(*textColumn);
  // The list only reports progress: a selected row would hide its state icon.
  progressView.get_selection()->set_mode(Gtk::SELECTION_NONE);
  StyleProgressHeaders();
}

void CDlgWizard::on_notification_from_worker_thread() {
  // Every display change the worker issued before it finished is applied first.
  guiQueue.Drain();
  // Left already (the leave question joined the worker): the window is going away.
  if (!get_visible()) return;
  set_page_complete(pairingPage, true);
  next_page();
}

int CDlgWizard::ShowMessageBox(const std::atomic<bool>* cancelled) {
  msgResult = 0;
  promptWanted = true;
  messageDispatcher.emit();
  // Polled in short steps rather than a one-second sleep, so that a cancelled pairing
  // (the leave question waits for this thread) ends the wait at once.
  const auto step = std::chrono::milliseconds(50);
  while (msgResult.load() == 0) {
    if (cancelled != nullptr && cancelled->load()) {
      promptWanted = false;
      return Gtk::RESPONSE_CANCEL;
    }
    std::this_thread::sleep_for(step);
  }
  promptWanted = false;
  return msgResult.load();
}

void CDlgWizard::on_notification_from_usb_thread() {
  if (!promptWanted) return;  // the wait already ended: nobody would read the answer
  if (get_visible() && !drawnOnce) {
    // The wizard is not on screen yet (a slow start): ask once it is, or the desktop hands
    // the keyboard (and, on Wayland, the top) to the wizard over the prompt.
    Glib::signal_timeout().connect_once(
        sigc::mem_fun(*this, &CDlgWizard::on_notification_from_usb_thread), 50);
    return;
  }
  Gtk::MessageDialog dialog("Autorización necesaria", false, Gtk::MESSAGE_QUESTION,
                            Gtk::BUTTONS_OK_CANCEL, true);
  dialog.set_secondary_text(
      "Dispositivo móvil no autorizado para depuración USB. Compruebe su teléfono para "
      "permitirlo y pulse 'Aceptar' en este diálogo.");
  // The worker waits for this answer: the prompt comes up in front of whatever the user
  // is doing, with the wizard brought back behind it.
  show();
  tolvane::SetUpUserDialog(dialog, this, "Autorización necesaria");
  activePrompt = &dialog;
  tolvane::PresentUserDialog(dialog);
  const int response = dialog.run();
  activePrompt = nullptr;
  // A response of 0 would read as "unanswered" and keep the worker waiting.
  msgResult = response != 0 ? response : int(Gtk::RESPONSE_DELETE_EVENT);
}

void CDlgWizard::ShowQrSymbol(const uint8_t* raster, unsigned size, unsigned modules) {
  pairingImage.SetImage(raster, size, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, modules);
}

void CDlgWizard::ShowCablePicture() {
  pairingImage.SetImage(usb_wait_inline, usb_wait_inline_length, Gtk::ALIGN_CENTER,
                        Gtk::ALIGN_CENTER, 0);
}

int CDlgWizard::AskUsbAuthorization(const std::atomic<bool>* cancelled) {
  return ShowMessageBox(cancelled);
}
