// SPDX-License-Identifier: LGPL-2.1-or-later
// The wizard window: a five-page assistant that introduces the program, lets the user
// choose WiFi or USB, pairs with the phone on a worker thread, and shows the outcome.
// Widgets are plain members, declared in the order they are built.
#pragma once
#include <glibmm/dispatcher.h>
#include <gtkmm/assistant.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/treeview.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "Announcer.h"
#include "CGuiQueue.h"
#include "CImage.h"
#include "PairingPeer.h"
#include "WizardSettings.h"

class CApp;

class CDlgWizard : public Gtk::Assistant, public tolvane::PairingPeer {
 public:
  class ModelColumns : public Gtk::TreeModel::ColumnRecord {
   public:
    ModelColumns() {
      add(stateIcon);
      add(stepText);
      add(stateText);
    }
    Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> stateIcon;
    Gtk::TreeModelColumn<Glib::ustring> stepText;
    // The state in words, next to its icon: what a screen reader reads for the cell, and
    // what tells the states apart without their colours.
    Gtk::TreeModelColumn<Glib::ustring> stateText;
  };

  // States of a progress row.
  enum IconState : unsigned { None = 0, Checking = 1, Checked = 2, Error = 3 };

  // Page indexes, in the order the pages are appended.
  enum Page : int { IntroPage = 0, StepsPage, UsagePage, PairingPage, FinalPage };

  CDlgWizard();
  ~CDlgWizard() override;
  CDlgWizard(const CDlgWizard&) = delete;
  CDlgWizard& operator=(const CDlgWizard&) = delete;

  void SetApp(CApp* core) { app = core; }
  uint32_t GetResult() const { return result; }
  void SetInterface(uint32_t kind) { interfaceType = kind; }

  // Settings file $HOME/tolvane.cfg (CDlgWizardConfig.cpp).
  void GetConfig();
  void SetConfig();

  // Every member function is for the GUI thread (the GUI-thread-only ones check it), except
  // UpdateIconList, ShowCardPosition and notify (any thread) and ShowMessageBox (the pairing
  // worker: it blocks until the GUI thread has the answer).

  // Bring back (de-iconify, raise and focus) / iconify around the service's dialogs.
  void show();
  void minimize();
  // A second start of the program: brings the wizard back. On Wayland, where a program
  // cannot un-minimise its own window, the window is mapped anew (the compositor maps a
  // new window un-minimised and focused) on the page it was on, the service untouched.
  void ShowAgain();
  // Hides and shows the window again, on the page it was on (what ShowAgain does on Wayland).
  void MapAnew();

  // Pairing worker and progress list (CDlgWizardPairing.cpp).
  void add_rows();
  // Any thread: the change is applied on the GUI thread, in the order of the calls.
  void UpdateIconList(unsigned row, unsigned state);
  void notify();
  // The USB authorization prompt, asked from the pairing worker; returns the dialog
  // response (-5 = OK). Returns -6 promptly when `cancelled` becomes true meanwhile.
  int ShowMessageBox(const std::atomic<bool>* cancelled = nullptr);

  // What the transports show and ask while they pair (CDlgWizardPairing.cpp): the QR code
  // and the cable picture go to pairingImage, the authorisation is ShowMessageBox.
  void ShowQrSymbol(const uint8_t* raster, unsigned size, unsigned modules) override;
  void ShowCablePicture() override;
  int AskUsbAuthorization(const std::atomic<bool>* cancelled) override;
  // Fills the progress list, adds its columns and starts the worker (once per run).
  void StartPairing();
  // Any thread: sets the hint above the picture and the card-position picture chosen
  // from the phone's description, on the GUI thread after the changes posted before.
  void ShowCardPosition(const char* deviceInfo);
  // The state a row was last set to on the GUI thread (for the accessible description).
  unsigned RowState(unsigned row) const { return row < 3 ? rowStates[row] : None; }

  // Final page (CDlgWizardFinish.cpp): shows the outcome held in `result`.
  void ShowOutcome();
  // The paired link was lost (from the link's watch) or the signing service had to stop:
  // the service is stopped, the link dropped, and the wizard comes back in front on the final
  // page, which says so and offers to pair again.
  void OnLinkLost();
  void OnServiceStopped();
  // "Vincular de nuevo": back to the connection choice, with the pairing state of the run
  // that ended forgotten, so that a new pairing starts from nothing.
  void PairAgain();
  // The session ends under the wizard (a signal, the session bus gone): the exit question's
  // OK without the question. Questions and prompts on screen are closed first.
  void LeaveForSessionEnd();

  // Asks an OK/Cancel question (leave and exit); returns the dialog response.
  // Tests replace it to answer without a person.
  std::function<int(const Glib::ustring& title, const Glib::ustring& text)> askQuestion;

  // Fields, in the order of the design, grouped by who may touch them.
  //
  // GUI thread only (settings, radio buttons, SetInterface's port lookup).
  uint32_t interfaceType = 242;
  int32_t wifiPort = 0;
  int32_t usbPort = 9500;
  // Written by the pairing worker before notify(); read by the GUI thread once the worker's
  // notification arrives, and set to the cancel code there after the worker was joined.
  uint32_t result = 0;
  // Set once, before the pairing worker starts.
  CApp* app = nullptr;
  // GUI thread only: every widget and the progress model below (the pairing worker's display
  // changes go through guiQueue), except the two dispatchers.
  ModelColumns columns;
  Gtk::Label titleLabel;
  Gtk::Box introPage;
  Gtk::Box introPictures;
  Gtk::Box browserRow;
  Gtk::Label introLabel;
  Gtk::Label introDetailLabel;
  Gtk::Label browserLabel;
  Gtk::Box stepsPage;
  Gtk::Box stepsPictures;
  Gtk::Box connectionRow;
  Gtk::Label installLabel;
  Gtk::Label connectionLabel;
  Gtk::RadioButton wifiButton;
  Gtk::RadioButton usbButton;
  Gtk::Box usagePage;
  Gtk::Label usageLabel1;
  Gtk::Label usageLabel2;
  Gtk::Label usageLabel3;
  Gtk::Box pairingPage;
  Gtk::TreeView progressView;
  Glib::RefPtr<Gtk::ListStore> progressStore;
  Gtk::TreeModel::iterator rows[3];
  Gtk::Box footerBox;
  Gtk::CheckButton showDirectlyCheck;
  Gtk::Button cancelButton;
  Gtk::Box finalPage;
  Gtk::Label finalTitleLabel;
  Gtk::Label finalMessageLabel;
  Gtk::Label finalHintLabel;
  Gtk::Button hideButton;
  Gtk::Button pairAgainButton;  // shown only once the link was lost
  // Emitted by the pairing worker, handled on the GUI thread.
  Glib::Dispatcher workerDispatcher;
  Glib::Dispatcher messageDispatcher;
  // GUI thread only.
  Gtk::Label pairingLabel;
  CImage browserImage;
  CImage storeBadgeImage;
  CImage appLogoImage;
  CImage wifiImage;
  CImage usbImage;
  CImage pairingImage;
  CImage androidImage;
  CImage nfcImage;
  // GUI thread only: says the page shown, the card instruction and each progress step's
  // new state to screen readers.
  Announcer announcer;

 private:
  void BuildIntroPage();
  void BuildStepsPage();
  void BuildUsagePage();
  void BuildPairingPage();
  void BuildFinalPage();
  void AppendPages();
  void ConnectSignals();
  void DescribeForAccessibility();

  void on_assistant_prepare(Gtk::Widget* page);
  void on_assistant_cancel();
  void on_assistant_close();
  void on_assistant_apply();
  void on_assistant_wifi();
  void on_assistant_usb();
  void on_assistant_minimize();
  void on_assistant_jump();
  void on_notification_from_worker_thread();
  void on_notification_from_usb_thread();

  int AskQuestionDialog(const Glib::ustring& title, const Glib::ustring& text);
  void ShowLinkEnded(const char* pageTitle, const char* title, const char* text);
  void AddProgressColumns();
  void ForgetPairing();
  void DescribePairingPicture();
  void ApplyIconState(unsigned row, unsigned state);
  void DescribeProgress();
  // Accessibility of whatever page shows, keyboard and screen size
  // (CDlgWizardAccessibility.cpp).
  void ConnectAccessibility();
  void on_page_shown(Gtk::Widget* page);
  void KeepKeyboardFocus();
  bool on_window_key_press(GdkEventKey* event);
  void on_window_size_allocate(Gtk::Allocation& allocation);
  void DescribeShownPage();
  void SayProgress(unsigned row);
  void DrawStateIcon(Gtk::CellRenderer* renderer, const Gtk::TreeModel::iterator& row);
  void StyleProgressHeaders();

  // Display changes from the pairing worker, applied on the GUI thread in order (any
  // thread posts).
  CGuiQueue guiQueue;
  // GUI thread only: the row pictures, decoded once by add_rows, and the rows' states.
  Glib::RefPtr<Gdk::Pixbuf> statePictures[4];
  unsigned rowStates[3] = {None, None, None};
  // GUI thread only: the row pictures at twice their size, for a scale factor of 2.
  Glib::RefPtr<Gdk::Pixbuf> doubleStatePictures[4];
  // Shared by the pairing worker and the GUI thread (atomic). True while the worker waits in ShowMessageBox: a prompt emitted for a wait that has
  // already ended (pairing cancelled) is not shown.
  std::atomic<bool> promptWanted{false};
  // GUI thread only, from here on. The authorization prompt while it is up, so that
  // leaving can close it; the same for the leave and exit questions.
  Gtk::Dialog* activePrompt = nullptr;
  Gtk::Dialog* activeQuestion = nullptr;
  // Set once the wizard is on its way out (hidden by a leave, an exit or the session's end).
  bool leaving = false;
  // Set once the window has drawn its first frame (GUI thread): a desktop shows, raises
  // and focuses a new window then, over a prompt that came up before.
  bool drawnOnce = false;
  // Set when the worker is started; stays set after it has been joined, so that the page
  // being prepared again (the toolkit does so when the hidden window is torn down) never
  // starts a second pairing.
  bool pairingStarted = false;
  // True while ShowAgain maps the window anew: the assistant starts over at its first page
  // when mapped, and the pages prepared on the way back are no new visit (no second
  // pairing, no second service start).
  bool mappingAnew = false;
  // GUI thread only: the shown page's description waiting to be made (one per turn of
  // the main loop), and the window size last kept within the screen.
  sigc::connection pageDescription;
  int keptWidth = 0;
  int keptHeight = 0;
};

// Globals of the wizard module.
extern CDlgWizard* pDlgWizard;  // set once at start-up
// The ports of the window's settings, the defaults when there is no window (TransportPorts.cpp).
TransportPorts WizardTransportPorts();
extern bool jumpIntro;          // GUI thread only
extern bool saveWifiPort;       // GUI thread only
extern bool saveUsbPort;        // GUI thread only
extern std::thread syncThread;  // the pairing worker: started and joined by the GUI thread
extern std::atomic<int> msgResult;  // the prompt's answer: the GUI thread writes, the worker polls
