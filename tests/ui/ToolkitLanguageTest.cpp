// SPDX-License-Identifier: LGPL-2.1-or-later
// The toolkit's own button labels are Spanish under any locale the user may have, and the
// character type (which the program's text conversions use) stays the user's.
#include <glib/gi18n.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ToolkitLanguage.h"

namespace {

struct LocaleCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // value null: unset
  const char* ctype;                                    // LC_CTYPE afterwards
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class ToolkitLanguageTest : public ::testing::TestWithParam<LocaleCase> {
 protected:
  static void SetUpTestSuite() {
    gtk_disable_setlocale();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : GetParam().env) {
      if (value) ::setenv(name, value, 1);
    }
    tolvane::UseSpanishToolkitTexts();
  }
};

TEST_P(ToolkitLanguageTest, DialogAndAssistantButtonsAreSpanish) {
  Gtk::MessageDialog dialog("Introduzca PIN:", false, Gtk::MESSAGE_QUESTION,
                            Gtk::BUTTONS_OK_CANCEL, true);
  auto* ok = dynamic_cast<Gtk::Button*>(dialog.get_widget_for_response(Gtk::RESPONSE_OK));
  auto* cancel =
      dynamic_cast<Gtk::Button*>(dialog.get_widget_for_response(Gtk::RESPONSE_CANCEL));
  ASSERT_TRUE(ok && cancel);
  EXPECT_EQ(ok->get_label(), "_Aceptar");
  EXPECT_EQ(cancel->get_label(), "_Cancelar");
  // The assistant builds its buttons from these messages of the toolkit's catalogue.
  EXPECT_STREQ(g_dgettext("gtk30", "_Next"), "_Siguiente");
  EXPECT_STREQ(g_dgettext("gtk30", "_Back"), "A_trás");
  EXPECT_STREQ(g_dgettext("gtk30", "_Close"), "_Cerrar");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), GetParam().ctype);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, ToolkitLanguageTest,
    ::testing::Values(
        LocaleCase{"NothingSet", {}, "C"},
        LocaleCase{"PlainC", {{"LANG", "C"}}, "C"},
        LocaleCase{"Posix", {{"LC_ALL", "POSIX"}}, "C"},
        LocaleCase{"EnglishLanguage", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "en_GB:en"}}, "C.UTF-8"},
        LocaleCase{"MessagesInC", {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "C"}}, "C.UTF-8"},
        // A locale that is not generated on this machine: setlocale keeps C.
        LocaleCase{"MissingLocale", {{"LANG", "en_US.UTF-8"}}, "C"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
