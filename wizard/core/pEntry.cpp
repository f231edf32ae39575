/*
 * Holds the single definition of the pointer that ServiceDialogs.h declares extern.
 */
#include <gtkmm/entry.h>

#include "ServiceDialogs.h"

Gtk::Entry* pEntry = nullptr;
