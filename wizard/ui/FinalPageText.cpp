// SPDX-License-Identifier: LGPL-2.1-or-later
#include "FinalPageText.h"

#include <cstdio>
#include <cstdlib>

#include "LocalLink.h"
#include "ResultCodes.h"

using namespace tolvane;

namespace {

// Turns a result code into the Spanish text that tells the user how the process ended.
// FinalMessageText picks the message in one switch; most are fixed, while a few pass through the
// helpers here, which append the information address or insert the key file's path. Codes without
// a case of their own share a generic message that shows the number. Nothing is stored between
// calls, so the path follows the current HOME.
std::string WithInformationAddress(const char* text) {
  return std::string(text) + std::string(20, ' ') + "\nPara más información:\n" +
         kInformationAddress;
}

// The format must hold exactly one %s and no other conversion, since the path is the only
// argument. A literal percent sign in a message has to be written as %%.
std::string WithKeyFile(const char* format) {
  const std::string path = KeyFilePath();
  // This first pass writes nothing and only measures, so a long home path is never cut off.
  const int n = std::snprintf(nullptr, 0, format, path.c_str());
  if (n < 0) return format;
  // One extra byte for the terminator snprintf writes: a 90-character result needs 91, and with
  // only 90 its last character would be lost.
  std::string text(size_t(n) + 1, '\0');
  std::snprintf(&text[0], text.size(), format, path.c_str());
  // Drops the terminator again, or the string would count it as part of its text.
  text.resize(size_t(n));
  return text;
}

}  // namespace

std::string KeyFilePath() {
  const char* home = std::getenv("HOME");
  // Without HOME the path begins with the literal text $HOME, which nothing here expands: it reads
  // well in a message but does not name a real location.
  return std::string(home ? home : "$HOME") + "/tolvane_ecdh.key";
}

std::string FinalMessageText(uint32_t code) {
  switch (code) {
    case RESULT_CANCELLED:
      return "El usuario ha cancelado el proceso.";
    // Not a failed pairing: the worker still marks the certificate step as completed and puts the
    // error on the last step, so this text says that the certificates can be used.
    case RESULT_CERT_UNVERIFIED:
      return "No se ha podido comprobar el estado de sus certificados, pero puede hacer uso "
             "de ellos mientras los servicios electrónicos lo permitan.";
    case RESULT_CERT_EXPIRED:
      return WithInformationAddress(
          "Los certificados del Ruvo ha expirado. Puede renovarlos en los Puntos de "
          "Actualización del Kesa (KAR) existentes en las oficinas de Expedición del OTV.");
    case RESULT_CERT_REVOKED:
      return WithInformationAddress(
          "Los certificados del Ruvo están revocados. Puede renovarlos en los Puntos de "
          "Actualización del Kesa (KAR) existentes en las oficinas de Expedición del OTV.");
    case STATUS_PIN_BLOCKED:
      return "Ha alcanzado el número máximo de intentos de verificación de PIN. El Ruvo está "
             "bloqueado.";
    case RESULT_INVALID_DATA:
      return "Se ha producido un error en la comunicación con la App. Si está optando por la "
             "conexión por cable USB, la App Sarvinta debe estar previamente abierta en el "
             "medio de conexión por USB.";
    case RESULT_VERSION_MISMATCH:
      return "La versión de la App del móvil no es compatible con la versión del software "
             "para PC. Actualice ambos a la última versión disponible.";
    case RESULT_NO_DEVICE:
      return "No se ha detectado ningún dispositivo móvil conectado al equipo. Compruebe la "
             "depuración USB activa y el modo MTP para transferencia de archivos.";
    // The four key file cases name the path through WithKeyFile, so the user sees which file to
    // create or correct.
    case RESULT_KEYFILE_MISSING:
      return WithKeyFile(
          "No se ha encontrado el fichero de clave para la conexión USB (%s). La clave la "
          "entrega el proveedor de la App Sarvinta, que guarda en el móvil la parte pública "
          "que le corresponde: guárdela en ese fichero (64 dígitos hexadecimales, permisos "
          "600) e inténtelo de nuevo.");
    case RESULT_KEYFILE_UNREADABLE:
      return WithKeyFile("No se ha podido leer el fichero de clave para la conexión USB (%s).");
    case RESULT_KEYFILE_TOO_OPEN:
      return WithKeyFile(
          "El fichero de clave para la conexión USB (%s) no es seguro: debe pertenecer a su "
          "usuario y no ser legible por otros usuarios (permisos 600).");
    case RESULT_KEYFILE_MALFORMED:
      return WithKeyFile(
          "El fichero de clave para la conexión USB (%s) no es válido: debe contener 64 "
          "dígitos hexadecimales, la clave que entrega el proveedor de la App Sarvinta.");
    case RESULT_SERVICE_PATH_TAKEN:
      // Starting from a std::string makes each + append text; two plain C strings cannot be added.
      return std::string("No se ha podido iniciar el servicio de firma: el fichero ") +
             kRendezvousSocketPath +
             " pertenece a otro usuario del equipo. Las aplicaciones no podrán usar sus "
             "certificados hasta que se elimine ese fichero.";
    case RESULT_SERVICE_NOT_STARTED:
      return "No se ha podido iniciar el servicio de firma. Las aplicaciones no podrán usar "
             "sus certificados.";
    case RESULT_ADB_FORWARD_FAILED:
      return "No se ha podido redirigir el puerto de la conexión USB hacia el móvil. Compruebe "
             "el cable y que la depuración USB siga activa.";
    // The text states that nothing was sent, so this code fits only failures found before any data
    // goes out. The same holds for RESULT_ADB_USB_PHONE_GONE.
    case RESULT_USB_PORT_FOREIGN:
      return "El puerto de la conexión USB está ocupado por un programa de otro usuario del "
             "equipo. Por seguridad no se le ha enviado nada y se ha cancelado la vinculación.";
    case RESULT_ADB_SERVER_FOREIGN:
      return "El servidor de depuración Android (adb) de este equipo pertenece a otro usuario. "
             "Por seguridad no se ha utilizado y se ha cancelado la vinculación.";
    // Kept apart from RESULT_NO_DEVICE because emulators and network devices may be present here,
    // and the text explains why they are not used.
    case RESULT_ADB_NO_USB_PHONE:
      return "No se ha detectado ningún móvil conectado al equipo por cable USB. Por seguridad "
             "no se utilizan emuladores ni dispositivos conectados por red. Conecte el móvil con "
             "el cable USB y compruebe la depuración USB activa.";
    case RESULT_ADB_SEVERAL_USB_PHONES:
      return "Hay más de un móvil conectado al equipo por cable USB. Deje conectado solo el "
             "móvil que desea vincular e inténtelo de nuevo.";
    case RESULT_ADB_USB_PHONE_GONE:
      return "El móvil ha dejado de estar conectado por cable USB durante la vinculación. Por "
             "seguridad no se le ha enviado nada y se ha cancelado la vinculación.";
    // Any code not listed above ends here, so a new one needs its own case to get a helpful text.
    // The number is padded to eight hex digits: 0x1a appears as 0x0000001a.
    default: {
      char text[260] = {};
      // The cast matches %lx, as uint32_t need not be an unsigned long.
      std::snprintf(text, sizeof(text), "Se ha producido un error inesperado. 0x%08lx.",
                    static_cast<unsigned long>(code));
      return text;
    }
  }
}
