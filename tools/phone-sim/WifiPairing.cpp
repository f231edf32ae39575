// SPDX-License-Identifier: LGPL-2.1-or-later
#include "WifiPairing.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "ByteWriter.h"
#include "NetUtil.h"
#include "PhoneChannel.h"
#include "ReadyFile.h"
#include "SocketIo.h"

namespace phonesim {

namespace {

// The PC binds when it shows the code but listens only once its pairing worker runs, so a
// refused connection is retried, as a phone that has just scanned the code would.
tolvane::UniqueFd ConnectToPc(const PairingCode& code, Transcript& transcript,
                              std::string& error) {
  in_addr pc{};
  ParseIPv4(code.AddressText(), pc);
  bool noted = false;
  while (true) {
    tolvane::UniqueFd fd = ConnectTcp(pc, code.port, error);
    if (fd.Valid()) return fd;
    if (!noted) transcript.Event("pc-not-listening-yet");
    noted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::vector<uint8_t> BuildAnnouncement(const in_addr& phone, uint32_t version,
                                       const std::string& description) {
  const uint32_t address = ntohl(phone.s_addr);  // first dotted number in the top byte
  tolvane::ByteWriter w(8 + description.size());
  w.U32LE(address).U32LE(version).Bytes(description.data(), description.size());
  return w.Take();
}

bool RunWifiPairing(const WifiPairingSetup& setup, Transcript& transcript, tolvane::UniqueFd& link,
                    ChannelKey& key, std::string& error) {
  in_addr phone{};
  if (!ParseIPv4(setup.phoneAddress, phone)) {
    error = "--phone-address is not an IPv4 address: " + setup.phoneAddress;
    return false;
  }
  if (!setup.code.Key(key)) {
    error = "cannot hash the pairing code";
    return false;
  }
  uint16_t port = 0;
  tolvane::UniqueFd listener = ListenTcp(phone, setup.code.port, port, error);
  if (!listener.Valid()) return false;
  transcript.Event("listening", "\"port\":" + std::to_string(port));

  {
    PhoneChannel announce(ConnectToPc(setup.code, transcript, error), key, setup.faults,
                          transcript);
    if (setup.faults.announceDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(setup.faults.announceDelayMs));
    }
    transcript.Event("announcing", "\"pc\":\"" + setup.code.AddressText() + "\"");
    if (!announce.Send(BuildAnnouncement(phone, setup.version, setup.description))) {
      error = "the PC closed the connection before the announcement";
      return false;
    }
  }  // the announcement connection ends here; the channel comes on the PC's connection back
  if (!WriteReadyFile(setup.readyFile, port)) {
    error = "cannot write the ready file " + setup.readyFile;
    return false;
  }
  link = tolvane::UniqueFd(tolvane::AcceptOne(listener.Get()));
  if (!link.Valid()) {
    error = "accept failed";
    return false;
  }
  transcript.Event("connected");
  return true;
}

}  // namespace phonesim
