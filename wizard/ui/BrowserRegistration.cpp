// SPDX-License-Identifier: LGPL-2.1-or-later
#include "BrowserRegistration.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glibmm/spawn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "GuiThread.h"

namespace {

constexpr const char kDataKey[] = "tolvane-browser-registration";
// Changes come in bursts (a browser writes its profile list and then its files): one run
// once they have settled.
constexpr unsigned kSettleMs = 1500;
// A profile still being made is tried again this often, at most this many times.
constexpr unsigned kRetryMs = 3000;
constexpr unsigned kMaxRetries = 20;
// The command's answer that a profile is not ready yet.
constexpr int kNotReadyStatus = 3;

// The registration command: the one that TOLVANE_REGISTER_NSS names, else the one installed
// next to this program; "" when there is none (a build tree runs no registration).
std::string FindCommand() {
  if (const char* named = std::getenv("TOLVANE_REGISTER_NSS")) return named;
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string path(self, size_t(n));
  path = path.substr(0, path.rfind('/') + 1) + "tolvane-register-nss";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// The command's lines "restart: NAME (...)": the browsers that were open.
void CollectRestarts(const std::string& output, std::set<std::string>& names) {
  std::istringstream lines(output);
  std::string line;
  const std::string prefix = "restart: ";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = line.substr(prefix.size());
    const std::string name = rest.substr(0, rest.find(' '));
    if (!name.empty()) names.insert(name);
  }
}

}  // namespace

BrowserRegistration::~BrowserRegistration() {
  timer_.disconnect();
  outputWatch_.disconnect();
  childWatch_.disconnect();
  if (outputFd_ >= 0) ::close(outputFd_);
  if (application_) application_->steal_data(kDataKey);
}

void BrowserRegistration::Start(const Glib::RefPtr<Gtk::Application>& application) {
  TOLVANE_ASSERT_GUI_THREAD();
  command_ = FindCommand();
  if (command_.empty()) return;
  application_ = application;
  application_->set_data(kDataKey, this);

  std::string listing;
  int status = 0;
  try {
    Glib::spawn_sync("", std::vector<std::string>{command_, "--watch-list"}, Glib::SPAWN_DEFAULT,
                     Glib::SlotSpawnChildSetup(), &listing, nullptr, &status);
  } catch (const Glib::Error&) {
    command_.clear();
    return;
  }
  std::vector<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '/') files.push_back(line);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) Watch(files);
  Run();
}

BrowserRegistration* BrowserRegistration::Of(Gtk::Window& window) {
  const auto application = window.get_application();
  return application ? static_cast<BrowserRegistration*>(application->get_data(kDataKey)) : nullptr;
}

void BrowserRegistration::Watch(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    try {
      // Also for a file that does not exist yet, below folders that do not either.
      auto monitor = Gio::File::create_for_path(path)->monitor_file();
      monitor->signal_changed().connect(sigc::mem_fun(*this, &BrowserRegistration::OnChange));
      monitors_.push_back(monitor);
    } catch (const Glib::Error&) {
      // Without this watch a profile made later is registered at the next start or login.
    }
  }
}

void BrowserRegistration::OnChange(const Glib::RefPtr<Gio::File>&, const Glib::RefPtr<Gio::File>&,
                                   Gio::FileMonitorEvent event) {
  if (event == Gio::FILE_MONITOR_EVENT_CHANGES_DONE_HINT ||
      event == Gio::FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) {
    return;
  }
  retries_ = 0;
  Later(kSettleMs);
}

void BrowserRegistration::Later(unsigned milliseconds) {
  timer_.disconnect();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        Run();
        return false;
      },
      milliseconds);
}

void BrowserRegistration::Run() {
  if (running_) {
    again_ = true;
    return;
  }
  Glib::Pid pid = 0;
  int out = -1;
  try {
    Glib::spawn_async_with_pipes("", std::vector<std::string>{command_, "--auto"},
                                 Glib::SPAWN_DO_NOT_REAP_CHILD, Glib::SlotSpawnChildSetup(), &pid,
                                 nullptr, &out, nullptr);
  } catch (const Glib::Error&) {
    return;
  }
  running_ = true;
  again_ = outputDone_ = exited_ = false;
  output_.clear();
  outputFd_ = out;
  ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
  outputWatch_ = Glib::signal_io().connect(sigc::mem_fun(*this, &BrowserRegistration::OnOutput),
                                           outputFd_, Glib::IO_IN | Glib::IO_HUP | Glib::IO_ERR);
  childWatch_ = Glib::signal_child_watch().connect(
      [this](Glib::Pid child, int status) {
        Glib::spawn_close_pid(child);
        OnExit(status);
      },
      pid);
}

bool BrowserRegistration::OnOutput(Glib::IOCondition) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(outputFd_, buffer, sizeof(buffer));
    if (n > 0) {
      output_.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    break;  // end of output, or an error: the output ends here
  }
  ::close(outputFd_);
  outputFd_ = -1;
  outputDone_ = true;
  if (exited_) Finished();
  return false;
}

void BrowserRegistration::OnExit(int status) {
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exited_ = true;
  if (outputDone_) Finished();
}

void BrowserRegistration::Finished() {
  running_ = false;
  // What the command changed goes to the wizard's log (the session's journal): it prints
  // only changes, so this is quiet when nothing changed.
  if (!output_.empty()) std::fputs(output_.c_str(), stderr);
  const size_t before = restart_.size();
  CollectRestarts(output_, restart_);
  if (restart_.size() != before) ShowNotice();
  if (again_) {
    Later(0);
  } else if (exitStatus_ == kNotReadyStatus && retries_ < kMaxRetries) {
    ++retries_;
    Later(kRetryMs);
  }
}

std::string BrowserRegistration::RestartNotice() const {
  if (restart_.empty()) return "";
  std::string names;
  size_t i = 0;
  for (const std::string& name : restart_) {
    if (i > 0) names += (i + 1 == restart_.size()) ? " y " : ", ";
    names += name;
    ++i;
  }
  const bool one = restart_.size() == 1;
  return std::string("Cierre ") + names + " y vuelva a abrir" + (one ? "lo" : "los") +
         " una vez: estaba" + (one ? "" : "n") +
         " abierto" + (one ? "" : "s") + " cuando se añadió el módulo de Tolvane y hasta entonces no "
         "verá" + (one ? "" : "n") + " sus certificados.";
}

void BrowserRegistration::NoteRestartsOn(Gtk::Label& label) {
  TOLVANE_ASSERT_GUI_THREAD();
  noticeLabel_ = &label;
  labelText_ = label.get_text();
  ShowNotice();
}

void BrowserRegistration::ShowNotice() {
  if (!noticeLabel_ || restart_.empty()) return;
  noticeLabel_->set_text(labelText_ + "\n\n" + RestartNotice());
  noticeLabel_->show();
}
