// SPDX-License-Identifier: LGPL-2.1-or-later
#include "InformationOptions.h"

#include <cstdio>
#include <cstring>

namespace tolvane {

namespace {

// Scans the arguments in order and lets the first recognised switch decide: its text goes to
// standard output and the scan ends with status 0. The arguments are only read, so the caller
// still has the full command line when -1 comes back.
constexpr const char kHelp[] =
    "Uso: TolvaneWizard [--help] [--version] [opciones de GTK, como --display=PANTALLA]\n"
    "\n"
    "Asistente que vincula este PC con la App Sarvinta de su móvil Android (por WiFi con un\n"
    "código QR o por cable USB), lee los certificados del Ruvo que acerca al lector NFC del\n"
    "móvil y, mientras sigue abierto, atiende las peticiones de inicio de sesión y de firma\n"
    "del módulo PKCS#11 libtolvanepkcs11. Cada firma se confirma en un diálogo del asistente;\n"
    "el PIN lo pide la aplicación (Firefox, Chromium...) y solo lo pide el asistente cuando\n"
    "la aplicación no lo hace.\n"
    "\n"
    "  --help     muestra esta ayuda y termina\n"
    "  --version  muestra la versión y termina\n"
    "\n"
    "Si algo no funciona: tolvane-diagnose. Más información: man TolvaneWizard.\n";

}  // namespace

int AnswerInformationOptions(int argc, char* argv[], const char* version) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    // What follows "--" is not an option: "TolvaneWizard -- --help" gives -1 and prints nothing.
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("TolvaneWizard %s\n", version);
      return 0;
    }
  }
  // Unknown arguments, such as --display=:1, are passed over without an error and also end here.
  return -1;
}

}  // namespace tolvane
