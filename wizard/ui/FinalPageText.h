// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the final page for each outcome of pairing.
#pragma once
#include <cstdint>
#include <string>

// Where the expired and revoked texts send the user for more information.
constexpr const char kInformationAddress[] = "https://www.kesaelectronico.es/renovacion";

// The USB key-agreement key file as the user sees it: $HOME/tolvane_ecdh.key.
std::string KeyFilePath();

// The text of the message label for a non-zero outcome; any code without a text of its
// own gives the unexpected-error text with the code in hexadecimal.
std::string FinalMessageText(uint32_t code);

// The final page after a successful pairing (its texts at construction).
constexpr const char kFinishedTitle[] = "El asistente ha finalizado.";
constexpr const char kFinishedText[] =
    "Se ha establecido correctamente la conexión con el dispositivo. Puede hacer uso de los "
    "certificados digitales.";
constexpr const char kFinishedHint[] =
    "Ahora puede ocultar el asistente y usar sus certificados digitales, o terminar la "
    "aplicación y por tanto el uso de éstos pulsando el botón 'Cerrar'.";

// The final page once the link with the phone is lost after pairing, and once the signing
// service had to stop by itself: both offer to pair again in the same run.
constexpr const char kLinkLostPageTitle[] = "Conexión perdida";
constexpr const char kLinkLostTitle[] = "Se ha perdido la conexión con el dispositivo móvil.";
constexpr const char kLinkLostText[] =
    "Las aplicaciones ya no pueden hacer uso de los certificados digitales del Ruvo. Compruebe "
    "que la App Sarvinta sigue abierta en el dispositivo móvil y que éste sigue conectado a la "
    "misma red WiFi que el equipo, o por cable USB.";
constexpr const char kServiceStoppedPageTitle[] = "Servicio detenido";
constexpr const char kServiceStoppedTitle[] = "El servicio de firma se ha detenido.";
constexpr const char kServiceStoppedText[] =
    "Las aplicaciones ya no pueden hacer uso de los certificados digitales del Ruvo. Vuelva a "
    "vincular el dispositivo móvil para restablecer el servicio.";
constexpr const char kPairAgainHint[] =
    "Pulse 'Vincular de nuevo' para volver a vincular el dispositivo móvil por WiFi o por cable "
    "USB, o 'Cerrar' para terminar la aplicación.";
constexpr const char kPairAgainButton[] = "Vincular de nuevo";
