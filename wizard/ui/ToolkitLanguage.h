// SPDX-License-Identifier: LGPL-2.1-or-later
// The toolkit's own button labels ("Siguiente", "Atrás", "Cancelar", "Cerrar", "Aceptar")
// in Spanish whatever the user's locale: every fixed text of the program is Spanish and
// names these buttons.
#pragma once

namespace tolvane {

// Sets the locale from the environment as the toolkit would, then has the toolkit's
// messages looked up in Spanish. Call before the toolkit starts, with its own setlocale
// disabled (gtk_disable_setlocale), in a program that has not started threads yet.
void UseSpanishToolkitTexts();

}  // namespace tolvane
