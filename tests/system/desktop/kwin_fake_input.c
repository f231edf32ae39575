// SPDX-License-Identifier: LGPL-2.1-or-later
// Real input for the desktop tests under KWin on Wayland, which has no virtual-keyboard
// protocol: keys and pointer events through KWin's own fake-input protocol, which KWin
// routes like those of a physical device (to whatever window it gave the keyboard).
//
//   kwin_fake_input ACTION...
//     key:CODE:down | key:CODE:up   a Linux input key code (KEY_A is 30)
//     move:X:Y                      the pointer to X,Y in the compositor's coordinates
//     click                         the left button pressed and released
//     sleep:MS                      a pause between actions
//
// The compositor must allow the protocol to this client (KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
// in its environment). The protocol is declared here by hand: it is small, and its XML is
// not shipped in any package the build depends on.
#include <wayland-client.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const struct wl_interface* kNoTypes[3] = {NULL, NULL, NULL};

// org_kde_kwin_fake_input version 4: its requests in protocol order.
static const struct wl_message kRequests[] = {
    {"authenticate", "ss", kNoTypes},
    {"pointer_motion", "ff", kNoTypes},
    {"button", "uu", kNoTypes},
    {"axis", "uf", kNoTypes},
    {"touch_down", "2uff", kNoTypes},
    {"touch_motion", "2uff", kNoTypes},
    {"touch_up", "2u", kNoTypes},
    {"touch_cancel", "2", kNoTypes},
    {"touch_frame", "2", kNoTypes},
    {"pointer_motion_absolute", "3ff", kNoTypes},
    {"keyboard_key", "4uu", kNoTypes},
};
enum { kAuthenticate = 0, kButton = 2, kMotionAbsolute = 9, kKeyboardKey = 10 };

static const struct wl_interface kFakeInput = {
    "org_kde_kwin_fake_input", 4, sizeof(kRequests) / sizeof(kRequests[0]), kRequests, 0, NULL};

enum { kBtnLeft = 0x110 };

struct Found {
  struct wl_proxy* input;
};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  struct Found* found = data;
  if (strcmp(interface, kFakeInput.name) != 0 || version < 4 || found->input) return;
  found->input = wl_registry_bind(registry, name, &kFakeInput, 4);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener kRegistryListener = {on_global, on_global_remove};

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

// Sends one action; 0 when it is understood.
static int act(struct wl_display* display, struct wl_proxy* input, const char* action) {
  unsigned code = 0;
  char state[8] = {0};
  double x = 0, y = 0;
  long ms = 0;
  if (sscanf(action, "key:%u:%7s", &code, state) == 2) {
    const int down = strcmp(state, "down") == 0;
    if (!down && strcmp(state, "up") != 0) return -1;
    wl_proxy_marshal(input, kKeyboardKey, code, (uint32_t)down);
  } else if (sscanf(action, "move:%lf:%lf", &x, &y) == 2) {
    wl_proxy_marshal(input, kMotionAbsolute, wl_fixed_from_double(x), wl_fixed_from_double(y));
  } else if (strcmp(action, "click") == 0) {
    wl_proxy_marshal(input, kButton, (uint32_t)kBtnLeft, 1u);
    wl_display_roundtrip(display);
    pause_ms(30);
    wl_proxy_marshal(input, kButton, (uint32_t)kBtnLeft, 0u);
  } else if (sscanf(action, "sleep:%ld", &ms) == 1) {
    wl_display_roundtrip(display);
    pause_ms(ms);
  } else {
    return -1;
  }
  return wl_display_roundtrip(display) < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_input: no Wayland display\n");
    return 2;
  }
  struct Found found = {NULL};
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &found);
  wl_display_roundtrip(display);
  int status = 0;
  if (!found.input) {
    fprintf(stderr, "kwin_fake_input: the compositor offers no fake input (version 4)\n");
    status = 2;
  } else {
    wl_proxy_marshal(found.input, kAuthenticate, "tolvane-desktop-tests", "desktop tests");
    wl_display_roundtrip(display);
    for (int i = 1; i < argc && status == 0; ++i) {
      if (act(display, found.input, argv[i]) != 0) {
        fprintf(stderr, "kwin_fake_input: cannot do %s\n", argv[i]);
        status = 1;
      }
    }
    wl_proxy_destroy(found.input);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
