// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the wizard's service without the wizard window, for tests that drive real PKCS#11
// applications: pairs over WiFi with the simulated phone, reads the certificates, serves the
// local link, and answers the service's dialogs on the GUI thread as the test asks.
//
//   ServiceHost --code-file F --ready-file F [--answer ok|cancel] [--pin PIN]
//               [--dialog-log F] [--timeout SECONDS] [--answer-delay-ms N]
//
// --code-file gets the pairing code (the QR text) once the transport listens: the test
// hands it to the phone. --ready-file gets "<pairing result> <certificate result>\n" once
// the service runs (or pairing failed). The confirmation dialog is answered with --answer;
// a PIN dialog gets --pin; warnings get OK. Every dialog's texts go to --dialog-log, one
// line each. A dialog is answered as soon as it is shown; with --answer-delay-ms it stays on
// screen that long before it is answered (a "shown" line is logged when it comes up). Ends on SIGTERM/SIGINT or after --timeout,
// closing the link to the phone.
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>
#include <glibmm/main.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "CApp.h"
#include "CWifiInterface.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "ServiceDialogs.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

struct Options {
  std::string codeFile, readyFile, dialogLog, pin = "1234";
  bool confirm = true;
  int timeoutSeconds = 300;
  int answerDelayMs = 0;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--code-file") o.codeFile = value;
    else if (key == "--ready-file") o.readyFile = value;
    else if (key == "--dialog-log") o.dialogLog = value;
    else if (key == "--pin") o.pin = value;
    else if (key == "--answer") o.confirm = value == "ok";
    else if (key == "--timeout") o.timeoutSeconds = std::stoi(value);
    else if (key == "--answer-delay-ms") o.answerDelayMs = std::stoi(value);
    else return false;
  }
  return !o.codeFile.empty() && !o.readyFile.empty();
}

// Written aside and renamed, so that a reader never sees half a file.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

Gtk::Entry* FindEntry(Gtk::Widget& w) {
  if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) return e;
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : c->get_children()) {
      if (Gtk::Entry* e = FindEntry(*child)) return e;
    }
  }
  return nullptr;
}

// Notes when a dialog came up; true once it has been on screen for the answer delay.
bool ShownLongEnough(Gtk::MessageDialog& dialog, const Options& o) {
  if (o.answerDelayMs <= 0) return true;
  const gint64 now = g_get_monotonic_time();
  auto* shown = static_cast<gint64*>(g_object_get_data(G_OBJECT(dialog.gobj()), "shown"));
  if (shown == nullptr) {
    g_object_set_data_full(G_OBJECT(dialog.gobj()), "shown", new gint64(now),
                           [](gpointer p) { delete static_cast<gint64*>(p); });
    if (!o.dialogLog.empty()) {
      std::ofstream log(o.dialogLog, std::ios::app);
      log << "shown | " << dialog.property_text().get_value().raw() << "\n";
    }
    return false;
  }
  return now - *shown >= gint64(o.answerDelayMs) * 1000;
}

void AnswerDialogs(const Options& o) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    auto* dialog = dynamic_cast<Gtk::MessageDialog*>(window);
    if (!dialog || !dialog->get_mapped()) continue;
    if (g_object_get_data(G_OBJECT(dialog->gobj()), "answered")) continue;
    if (!ShownLongEnough(*dialog, o)) continue;
    g_object_set_data(G_OBJECT(dialog->gobj()), "answered", GINT_TO_POINTER(1));
    const auto type = dialog->property_message_type().get_value();
    Gtk::Entry* entry = FindEntry(*dialog);
    if (entry) entry->set_text(o.pin);
    int response = Gtk::RESPONSE_OK;
    if (type == Gtk::MESSAGE_QUESTION && !o.confirm) response = Gtk::RESPONSE_CANCEL;
    if (!o.dialogLog.empty()) {
      std::ofstream log(o.dialogLog, std::ios::app);
      log << (type == Gtk::MESSAGE_QUESTION ? "question" : type == Gtk::MESSAGE_WARNING ? "warning" : "other")
          << (entry ? " entry" : "") << " | " << dialog->property_text().get_value().raw() << " | "
          << dialog->property_secondary_text().get_value().raw() << " | "
          << (response == Gtk::RESPONSE_OK ? "ok" : "cancel") << "\n";
    }
    if (auto* button = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(response))) {
      button->clicked();
    } else {
      dialog->response(response);
    }
  }
}

// Every widget's "map" passes here: a message dialog is answered from the next idle turn of
// the loop that shows it (the dialog's own), once it is mapped, instead of at the next check.
gboolean OnWidgetMapped(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  if (GTK_IS_MESSAGE_DIALOG(g_value_get_object(&params[0]))) {
    const Options* options = static_cast<const Options*>(data);
    Glib::signal_idle().connect_once([options] { AnswerDialogs(*options); }, Glib::PRIORITY_DEFAULT);
  }
  return TRUE;  // stay hooked
}

void AnswerDialogsWhenShown(const Options& options) {
  g_type_class_ref(GTK_TYPE_MESSAGE_DIALOG);  // kept: the class and its signals exist from here on
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnWidgetMapped,
                             const_cast<Options*>(&options), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: ServiceHost --code-file F --ready-file F [--answer ok|cancel] "
                         "[--pin PIN] [--dialog-log F] [--timeout S]\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();

  CApp app;
  tolvane::DialogPromptsInstalled prompts;
  app.Initialize();
  uint32_t rv = app.SetInterface(tolvane::INTERFACE_WIFI);
  auto* wifi = dynamic_cast<CWifiInterface*>(app.pInterface);
  if (rv != tolvane::RESULT_OK || wifi == nullptr) {
    WriteWhole(options.readyFile, std::to_string(rv) + " -1\n");
    return 1;
  }
  WriteWhole(options.codeFile, wifi->qrText + "\n");

  // Pairing and the certificate read run on a worker, as the wizard's pairing worker does,
  // while this thread runs the main loop that the service's dialogs need.
  std::atomic<bool> pairingDone{false};
  uint32_t pairResult = 0, certResult = 0;
  std::thread pairing([&] {
    char deviceInfo[260] = {};
    pairResult = app.Connect(deviceInfo);
    certResult = pairResult == tolvane::RESULT_OK ? app.GetCertificate() : uint32_t(-1);
    if (pairResult == tolvane::RESULT_OK &&
        (certResult == tolvane::RESULT_OK || certResult == tolvane::RESULT_CERT_UNVERIFIED)) {
      app.StartThread();
    }
    pairingDone = true;
  });

  AnswerDialogsWhenShown(options);
  auto loop = Glib::MainLoop::create();
  bool readyWritten = false;
  // The regular check: the ready file, a stop request, and answers held back by the delay.
  Glib::signal_timeout().connect(
      [&] {
        AnswerDialogs(options);
        if (pairingDone && !readyWritten) {
          readyWritten = true;
          WriteWhole(options.readyFile, std::to_string(pairResult) + " " + std::to_string(certResult) + "\n");
        }
        if (stopRequested) loop->quit();
        return true;
      },
      30);
  Glib::signal_timeout().connect_seconds_once([&] { loop->quit(); }, unsigned(options.timeoutSeconds));
  loop->run();

  if (!pairingDone) app.CancelHandShake();
  pairing.join();
  app.StopThread();
  app.resetPauseMs = 200;
  app.Reset();
  app.DeleteCertificates();
  return 0;
}
