// SPDX-License-Identifier: LGPL-2.1-or-later
// A person who takes their time to type the PIN again after a wrong one still logs in: the
// service keeps the exchange open for the client's next PIN transfer for far longer than
// typing takes (it gives up only on an application left at its prompt).
#include <chrono>
#include <thread>

#include "ServiceFixture.h"

namespace {

// Slow, but well within what a person reading "wrong PIN" and typing again may take.
constexpr auto kRetypeTime = std::chrono::seconds(15);

}  // namespace

TEST_F(ServiceTest, ASlowlyRetypedPinStillLogsIn) {
  phone->Run([](FakePhone& p) {
    if (!p.Expect({CMD_LOGIN})) return;
    p.Send({STATUS_READY});
    std::vector<uint8_t> pin;
    if (!p.Receive(pin)) return;
    p.Send({STATUS_WRONG_PIN, 2});
    // The card waits while the person types; each receive of this phone is bounded.
    bool next = false;
    for (int tries = 0; tries < 6 && !next; ++tries) next = p.Receive(pin);
    if (next) p.Send({STATUS_ACCEPTED});
  });
  std::vector<uint32_t> words;
  const auto person = [&] {
    LocalLinkClient client;
    uint32_t w = 0;
    if (!client.Open() || !client.SendRequest(CMD_LOGIN) || !client.ReadWord(w)) return;
    words.push_back(w);  // 0xF3
    if (!client.SendPin("9999") || !client.ReadWord(w)) return;
    words.push_back(w);
    if (!client.ReadWord(w)) return;
    words.push_back(w);  // tries left
    std::this_thread::sleep_for(kRetypeTime);
    if (!client.SendPin("1234") || !client.ReadWord(w)) return;
    words.push_back(w);
    client.SendStatus(0);
    client.WaitClosed();
  };
  ASSERT_TRUE(RunClient(person, 90000));  // a watchdog only
  EXPECT_EQ(words, (std::vector<uint32_t>{STATUS_PIN_REQUIRED, STATUS_WRONG_PIN, 2, STATUS_ACCEPTED}));
  phone->Join();
  const auto got = phone->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], FakePhone::PinMessage("1234")) << "the retyped PIN reaches the card";
  EXPECT_EQ(LastResult(), RESULT_OK);
}
