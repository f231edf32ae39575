// SPDX-License-Identifier: LGPL-2.1-or-later
// A keyboard for the desktop tests under wlroots compositors (sway), whose headless seat has
// none: one virtual keyboard (the virtual-keyboard protocol) with the standard US keymap,
// kept for the whole run, so that every client sees one keymap whose key codes are those of
// a real keyboard (toolkits resolve mnemonics and key bindings from them).
//
//   virtual_keyboard        then, one per line on standard input:
//     key CODE down|up       a Linux input key code (KEY_A is 30)
//   each line is answered with "ok" once the compositor has taken it, or "error".
//
// The protocol is declared here by hand: it is small, and its XML is not shipped in any
// package the build depends on.
#define _GNU_SOURCE
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const struct wl_interface kVirtualKeyboard;

static const struct wl_interface* kNoTypes[4] = {NULL, NULL, NULL, NULL};
static const struct wl_interface* kCreateTypes[2] = {&wl_seat_interface, &kVirtualKeyboard};

static const struct wl_message kManagerRequests[] = {
    {"create_virtual_keyboard", "on", kCreateTypes},
};
static const struct wl_interface kManager = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, NULL};

static const struct wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};
static const struct wl_interface kVirtualKeyboard = {
    "zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0, NULL};
enum { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };

struct Globals {
  struct wl_proxy* manager;
  struct wl_seat* seat;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  (void)version;
  struct Globals* g = data;
  if (strcmp(interface, kManager.name) == 0 && !g->manager) {
    g->manager = wl_registry_bind(registry, name, &kManager, 1);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
    g->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener kRegistryListener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// The standard keymap, handed to the compositor in a memory file.
static int send_keymap(struct wl_proxy* keyboard, struct xkb_keymap* keymap) {
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return -1;
  const size_t size = strlen(text) + 1;
  const int fd = memfd_create("tolvane-keymap", MFD_CLOEXEC);
  int status = fd < 0 || write(fd, text, size) != (ssize_t)size ? -1 : 0;
  if (status == 0) wl_proxy_marshal(keyboard, kKeymap, XKB_KEYMAP_FORMAT_TEXT_V1, fd, size);
  if (fd >= 0) close(fd);
  free(text);
  return status;
}

// One key, then the modifier state it leaves (a virtual keyboard reports both itself).
static void send_key(struct wl_proxy* keyboard, struct xkb_state* state, unsigned code,
                     int down) {
  wl_proxy_marshal(keyboard, kKey, now_ms(), code, (uint32_t)down);
  xkb_state_update_key(state, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  wl_proxy_marshal(keyboard, kModifiers,
                   xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                   xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                   xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                   xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
}

static int serve(struct wl_display* display, struct wl_proxy* keyboard, struct xkb_state* state) {
  char line[128];
  while (fgets(line, sizeof(line), stdin)) {
    unsigned code = 0;
    char what[8] = {0};
    int ok = sscanf(line, "key %u %7s", &code, what) == 2 &&
             (strcmp(what, "down") == 0 || strcmp(what, "up") == 0);
    if (ok) {
      send_key(keyboard, state, code, strcmp(what, "down") == 0);
      ok = wl_display_roundtrip(display) >= 0;
    }
    printf("%s\n", ok ? "ok" : "error");
    fflush(stdout);
    if (wl_display_get_error(display)) return 1;
  }
  return 0;
}

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "virtual_keyboard: no Wayland display\n");
    return 2;
  }
  struct Globals g = {NULL, NULL};
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &g);
  wl_display_roundtrip(display);
  if (!g.manager || !g.seat) {
    fprintf(stderr, "virtual_keyboard: the compositor offers no virtual keyboard\n");
    wl_display_disconnect(display);
    return 2;
  }
  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_keymap* keymap =
      context ? xkb_keymap_new_from_names(context, NULL, XKB_KEYMAP_COMPILE_NO_FLAGS) : NULL;
  struct xkb_state* state = keymap ? xkb_state_new(keymap) : NULL;
  int status = 2;
  if (state) {
    struct wl_proxy* keyboard = wl_proxy_marshal_constructor(
        g.manager, 0, &kVirtualKeyboard, g.seat, NULL);
    if (send_keymap(keyboard, keymap) == 0 && wl_display_roundtrip(display) >= 0) {
      printf("ready\n");
      fflush(stdout);
      status = serve(display, keyboard, state);
    } else {
      fprintf(stderr, "virtual_keyboard: the keymap was not taken\n");
    }
    wl_proxy_marshal(keyboard, kDestroy);
    wl_proxy_destroy(keyboard);
    wl_display_roundtrip(display);
  }
  if (state) xkb_state_unref(state);
  if (keymap) xkb_keymap_unref(keymap);
  if (context) xkb_context_unref(context);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
