#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# tolvane-diagnose: tells a user why an application does not see the card. Checks, in order,
# what the card needs on this PC and prints for each a line with the result and, when it
# fails, the fix. Asks for no PIN, makes no signature and uses no network: the token probe
# only loads the module and lists its slot. Exit 0 only when everything is ready.
set -uo pipefail

readonly LIBRARY_NAME="libtolvanepkcs11.so"
readonly SOCKET=/tmp/ruvoWizard_service.socket
me=${0##*/}
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
problems=0

case "${1:-}" in
  -h|--help)
    cat <<EOF
Uso: $me

Comprueba, por orden, lo que necesita la tarjeta en este equipo: el módulo instalado, su
registro en cada perfil de navegador, p11-kit, el asistente en marcha, el servicio de firma,
la tarjeta vista por el módulo y la conexión con el móvil. Para cada comprobación muestra el
resultado y, si falla, la solución. No pide el PIN ni usa la red.

Estado de salida: 0 si todo está listo, 1 si alguna comprobación ha fallado.
EOF
    exit 0 ;;
  "") ;;
  *) echo "$me: argumento desconocido: $1 (vea $me --help)" >&2; exit 2 ;;
esac

ok() { printf '[ OK  ] %s\n' "$1"; }
info() { printf '[INFO ] %s\n' "$1"; }
notice() { printf '[AVISO] %s\n' "$1"; }
failed() {  # RESULT FIX
  printf '[FALLO] %s\n        Solución: %s\n' "$1" "$2"
  problems=$((problems + 1))
}
skipped() { printf '[ --- ] %s\n' "$1"; }

# Installed next to this command, or in a build tree when named by these variables.
register=${TOLVANE_REGISTER_NSS:-$here/tolvane-register-nss}
probe=${TOLVANE_TOKEN_PROBE:-$here/../libexec/tolvane/tolvane-token-probe}

find_module() {
  local prefix candidate
  if [ -n "${TOLVANE_MODULE:-}" ]; then realpath -m -s "$TOLVANE_MODULE"; return 0; fi
  for prefix in "$here/.." /usr /usr/local; do
    for candidate in "$prefix"/lib/*/pkcs11/"$LIBRARY_NAME" "$prefix"/lib64/pkcs11/"$LIBRARY_NAME" \
        "$prefix"/lib/pkcs11/"$LIBRARY_NAME"; do
      [ -f "$candidate" ] && { realpath -m -s "$candidate"; return 0; }
    done
  done
  return 1
}

# The process id of this user's wizard, empty when none runs.
wizard_pid() {
  local comm uid
  uid=$(id -u)
  for comm in /proc/[0-9]*/comm; do
    [ "$(cat "$comm" 2>/dev/null)" = TolvaneWizard ] || continue
    [ "$(stat -c %u "${comm%/comm}" 2>/dev/null)" = "$uid" ] || continue
    comm=${comm%/comm}
    echo "${comm#/proc/}"
    return 0
  done
}

check_module() {
  if module=$(find_module) && [ -f "$module" ]; then
    ok "Módulo PKCS#11 instalado: $module"
    return 0
  fi
  failed "No se encuentra el módulo $LIBRARY_NAME (buscado en /usr/lib/*/pkcs11, /usr/lib64/pkcs11 y /usr/local)." \
    "Instale el paquete tolvane (sudo apt install ./tolvane_*.deb)."
  module=""
  return 1
}

check_browsers() {
  local listing state what db found=0
  if [ ! -x "$register" ]; then
    failed "No se encuentra tolvane-register-nss, que sabe dónde guarda cada navegador sus perfiles." \
      "Instale de nuevo el paquete tolvane."
    return
  fi
  if ! command -v modutil >/dev/null; then
    failed "Falta modutil: no se pueden leer los dispositivos de seguridad de los navegadores." \
      "Instale el paquete libnss3-tools (sudo apt install libnss3-tools)."
    return
  fi
  listing=$("$register" --status 2>/dev/null)
  while IFS=$'\t' read -r state what db; do
    [ -n "$state" ] || continue
    found=1
    what=${what/ profile/, perfil}
    what=${what/Chromium database/Chromium, base de datos}
    case "$state" in
      registered) ok "$what $db: el módulo está registrado" ;;
      p11-kit) ok "$what $db: recibe el módulo a través de p11-kit (p11-kit-proxy.so)" ;;
      twice) failed "$what $db: el módulo está registrado dos veces (con dos nombres, o directamente y a través de p11-kit-proxy.so); cada certificado aparece repetido y el inicio de sesión falla." \
          "Ejecute tolvane-register-nss, que quita la entrada repetida." ;;
      stale) failed "$what $db: el módulo está registrado con una ruta que ya no existe." \
          "Ejecute tolvane-register-nss para registrarlo con la ruta actual." ;;
      missing) failed "$what $db: el módulo no está registrado." \
          "Ejecute tolvane-register-nss y reinicie ese navegador (o cárguelo a mano en Ajustes > Privacidad y seguridad > Dispositivos de seguridad > Cargar, con la ruta ${module:-del módulo})." ;;
      no-database) failed "$what $db: todavía no existe la base de datos de certificados." \
          "Ejecute tolvane-register-nss, que la crea y registra el módulo." ;;
    esac
  done <<<"$listing"
  [ $found -eq 1 ] || failed "No se ha encontrado ningún perfil de Firefox o Thunderbird ni la base de datos de Chromium (~/.pki/nssdb)." \
    "Abra el navegador una vez para que cree su perfil y ejecute tolvane-register-nss."
}

# p11-kit's module configuration, read as p11-kit reads it (as root it reads no user
# configuration); the module is not loaded here, so that a socket of another user cannot
# make this check wait.
check_p11kit() {
  local dirs=(/etc/pkcs11/modules /usr/share/p11-kit/modules) dir file path
  [ "$(id -u)" -ne 0 ] && dirs=("${XDG_CONFIG_HOME:-$HOME/.config}/pkcs11/modules" "${dirs[@]}")
  for dir in "${dirs[@]}"; do
    for file in "$dir"/*.module; do
      [ -f "$file" ] || continue
      path=$(sed -n 's/^[[:space:]]*module:[[:space:]]*//p' "$file" | head -n 1)
      case "$path" in */"$LIBRARY_NAME"|"$LIBRARY_NAME") ;; *) continue ;; esac
      if grep -Eq '^[[:space:]]*disable-in:|^[[:space:]]*enable-in:' "$file"; then
        notice "p11-kit carga el módulo solo en algunos programas ($file: enable-in/disable-in)."
      elif [ "${path#/}" != "$path" ] && [ ! -f "$path" ]; then
        failed "p11-kit tiene el módulo en $file, pero con una ruta que no existe ($path)." \
          "Instale de nuevo el paquete tolvane."
      else
        ok "p11-kit carga el módulo ($file)"
      fi
      return
    done
  done
  failed "p11-kit no carga el módulo: falta su fichero de configuración tolvane.module, y los programas de GnuTLS y de p11-kit no verán la tarjeta." \
    "Instale de nuevo el paquete tolvane (deja el fichero en /usr/share/p11-kit/modules)."
}

check_wizard() {
  wizard=$(wizard_pid)
  if [ -n "$wizard" ]; then
    ok "El asistente TolvaneWizard está en marcha para su usuario (proceso $wizard)"
  else
    failed "El asistente TolvaneWizard no está en marcha para su usuario." \
      "Abra «Tolvane» en el menú de aplicaciones (o ejecute TolvaneWizard), vincule el móvil y deje el asistente abierto mientras usa la tarjeta (puede ocultarlo)."
  fi
}

# Sets socket_usable when the socket is there and this user's.
check_socket() {
  local owner
  socket_usable=0
  if [ ! -e "$SOCKET" ]; then
    if [ -n "$wizard" ]; then
      failed "No existe $SOCKET: el servicio de firma no ha arrancado." \
        "Termine la vinculación en el asistente: el servicio arranca al llegar a «Vinculación finalizada». Si el asistente dice que se ha perdido la conexión o que el servicio se ha detenido, pulse «Vincular de nuevo»."
    else
      failed "No existe $SOCKET: el servicio de firma no está en marcha." \
        "Abra el asistente y vincule el móvil."
    fi
    return
  fi
  owner=$(stat -c %U "$SOCKET" 2>/dev/null)
  if [ "$(stat -c %u "$SOCKET" 2>/dev/null)" != "$(id -u)" ]; then
    failed "$SOCKET pertenece al usuario $owner: el servicio de firma es el de ese usuario, y solo un usuario del equipo puede usar la tarjeta a la vez." \
      "Pida a $owner que cierre su asistente; si ya no está en marcha, un administrador puede borrar el fichero (sudo rm $SOCKET). Después abra su asistente y vincule el móvil."
    return
  fi
  if [ ! -S "$SOCKET" ]; then
    failed "$SOCKET existe pero no es un socket." "Bórrelo (rm $SOCKET) y abra de nuevo el asistente."
    return
  fi
  ok "El servicio de firma escucha en $SOCKET (de su usuario)"
  socket_usable=1
}

check_token() {
  local answer status
  if [ -z "$module" ] || [ "$socket_usable" -ne 1 ]; then
    skipped "Se omite la prueba con el módulo y la conexión con el móvil: antes hay que resolver lo anterior."
    return
  fi
  if [ ! -x "$probe" ]; then
    failed "No se encuentra tolvane-token-probe." "Instale de nuevo el paquete tolvane."
    return
  fi
  answer=$(timeout 30 "$probe" "$module" 2>/dev/null); status=$?
  case "$status:$answer" in
    0:token*)
      ok "El módulo ve la tarjeta («${answer#token }»)"
      ok "La conexión con el móvil está activa" ;;
    1:*)
      if [ -n "$wizard" ]; then
        failed "El asistente está en marcha, pero el módulo no ve la tarjeta: se ha perdido la conexión con el móvil." \
          "Compruebe que el móvil sigue con la App Sarvinta abierta y en la misma red (o con el cable conectado); cierre el asistente, ábralo de nuevo y vuelva a vincular."
      else
        failed "El módulo no ve la tarjeta: el servicio que escucha en $SOCKET no responde." \
          "Abra el asistente y vincule el móvil."
      fi ;;
    124:*)
      failed "El servicio de firma no ha respondido en 30 segundos." \
        "Cierre el asistente, ábralo de nuevo y vuelva a vincular el móvil." ;;
    *)
      failed "No se ha podido cargar el módulo ($answer)." "Instale de nuevo el paquete tolvane." ;;
  esac
}

module=""
wizard=""
socket_usable=0
check_module
check_browsers
check_p11kit
check_wizard
check_socket
check_token
info "Inicio de sesión TLS: la tarjeta solo firma con PKCS#1 v1.5. Un sitio que solo admite TLS 1.3 exige RSA-PSS y no puede funcionar con esta tarjeta; con TLS 1.2 sí (para OpenSSL y OpenVPN vea «Aplicaciones» en /usr/share/doc/tolvane/README.md)."

if [ $problems -eq 0 ]; then
  echo "Todo está listo."
  exit 0
fi
if [ $problems -eq 1 ]; then
  echo "Hay 1 problema: siga la solución indicada."
else
  echo "Hay $problems problemas: siga las soluciones indicadas, en orden."
fi
exit 1
