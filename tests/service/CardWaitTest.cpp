// SPDX-License-Identifier: LGPL-2.1-or-later
// The wait for the card that opens a signature: bad frames (a refused length or a plaintext
// too short for a status) are counted and each is followed by a pause, the third included.
#include "CardWait.h"
#include "ServiceFixture.h"

namespace {

enum class Bad { Length, ShortPlaintext };

struct BadFrameCase {
  const char* name;
  std::vector<Bad> frames;  // sent before the card is ready (when it still counts)
  int refusePause;          // the pause that reports a stop (1-based; 0: none does)
  uint32_t result;
  int pauses;
};

TEST_F(ServiceTest, BadFramesBeforeTheCardArePausedAndCounted) {
  const std::vector<BadFrameCase> cases = {
      {"three refused lengths", {Bad::Length, Bad::Length, Bad::Length}, 0, RESULT_INVALID_DATA, 3},
      {"three short plaintexts", {Bad::ShortPlaintext, Bad::ShortPlaintext, Bad::ShortPlaintext}, 0,
       RESULT_INVALID_DATA, 3},
      {"two bad, then the card", {Bad::Length, Bad::ShortPlaintext}, 0, RESULT_OK, 2},
      {"a stop during the first pause", {Bad::Length, Bad::Length, Bad::Length}, 1, RESULT_INVALID_DATA, 1},
  };
  app.StopThread();  // this test reads the phone link itself
  for (const BadFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    app.pInterface->Destroy();  // a fresh link for each case
    app.pInterface = nullptr;
    phone = std::make_unique<FakePhone>(app);
    phone->Run([&c](FakePhone& p) {
      for (const Bad bad : c.frames) {
        if (bad == Bad::Length) p.SendRaw({20, 0, 0, 0});  // not a multiple of 16
        if (bad == Bad::ShortPlaintext) p.Send({}, {0xF5, 0x00});
      }
      p.Send({STATUS_READY, STATUS_PIN_REQUIRED});
    });
    int pauses = 0;
    std::vector<uint8_t> ready;
    const uint32_t rc = WaitForCardReady(app, [&] { return ++pauses != c.refusePause; }, ready);
    phone->Join();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(pauses, c.pauses);
    if (c.result == RESULT_OK) {
      EXPECT_EQ(ready, FakePhone::Words({STATUS_READY, STATUS_PIN_REQUIRED}));
    }
  }
}

}  // namespace
