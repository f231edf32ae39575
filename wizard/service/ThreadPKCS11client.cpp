// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ThreadPKCS11client.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ByteWriter.h"
#include "CardLock.h"
#include "CardOperations.h"
#include "ClientLink.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "MallocBytes.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "ServiceSnapshot.h"
#include "SocketIo.h"
#include "Timeouts.h"

namespace tolvane::service {

namespace {

std::atomic<AfterFinalReply> afterFinalReply{nullptr};

const unsigned kClientWaitMs = unsigned(kClientWait.count());

// The presence probe and the certificate list need no phone exchange.
bool NeedsThePhone(uint32_t command) { return command == CMD_SIGN || command == CMD_LOGIN; }

// The final reply of 0xF1 and 0xF2: {0, n} and the n bytes, or exactly {code, 4}.
uint32_t SendFinalReply(int connection, uint32_t result, const uint8_t* body, uint32_t length) {
  ByteWriter reply(8 + (result == RESULT_OK ? length : 0));
  if (result == RESULT_OK) {
    reply.U32Host(RESULT_OK).U32Host(length).Bytes(body, length);
  } else {
    reply.U32Host(result).U32Host(kErrorReplyLength);
  }
  return SendOnce(connection, reply.Data().data(), reply.Size()) ? result : RESULT_INVALID_DATA;
}

// Under the card lock: the request's result is stored before its final reply goes out, so
// that a certificate request answered from the snapshot right after the reply already gets
// it; a reply that could not be sent then makes it 13.
void StoreAndReply(CardOperations& app, int connection, uint32_t result, const uint8_t* body,
                   uint32_t length) {
  ServiceSnapshot::StoreResult(app, result);
  const uint32_t sent = SendFinalReply(connection, result, body, length);
  if (AfterFinalReply hook = afterFinalReply.load()) hook(result);
  if (sent != result) ServiceSnapshot::StoreResult(app, sent);
}

// The acknowledgement of a successful login: one receive; only an error counts (an
// orderly close leaves the login's result). The card lock is held meanwhile, so a module
// that stops right here is waited for kClientWait at most, which counts as a failed receive.
uint32_t ReadLoginAcknowledgement(int connection) {
  pollfd ready{connection, POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, int(kClientWaitMs));
  } while (polled < 0 && errno == EINTR);
  if (polled != 1) return RESULT_INVALID_DATA;
  _STATUS_HEADER ack{};
  ssize_t r;
  do {
    r = ::recv(connection, &ack, sizeof(ack), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? RESULT_INVALID_DATA : RESULT_OK;
}

// Under the card lock: carries the request out and stores its result.
void Carry(CardOperations& app, int connection, const _RUVO_COMMAND_DATA& header,
           const std::vector<uint8_t>& payload) {
  switch (header.command) {
    case CMD_SIGN: {
      uint8_t* raw = nullptr;
      uint32_t length = 0;
      const uint32_t rc = app.GetSignature(connection, header,
                                           payload.empty() ? nullptr : payload.data(), &raw,
                                           &length);
      MallocBytes signature(raw);
      StoreAndReply(app, connection, rc, signature.get(), length);
      return;
    }
    case CMD_LOGIN: {
      uint32_t rc = app.Login(connection, header);
      if (rc == RESULT_OK) rc = ReadLoginAcknowledgement(connection);
      ServiceSnapshot::StoreResult(app, rc);
      return;
    }
    case CMD_GET_CERTIFICATES: {
      uint8_t* raw = nullptr;
      uint32_t length = 0;
      const uint32_t rc = app.GetAvailableCertificate(&raw, &length);
      MallocBytes list(raw);
      if (list) ServiceSnapshot::StoreList(list.get(), length);
      StoreAndReply(app, connection, rc, list.get(), list ? length : 0);
      return;
    }
    default:
      ServiceSnapshot::StoreResult(app, RESULT_OK);  // the probe, or a command we do not know
  }
}

// A request that needs no phone exchange, while another request holds the card lock. False
// when it must wait for the card lock after all (no certificate list known yet).
bool AnswerWithoutCard(int connection, uint32_t command, unsigned run) {
  if (command != CMD_GET_CERTIFICATES) {
    StoreResultWithoutOperation(RESULT_OK, run);  // a probe, or a command we do not know
    return true;
  }
  uint32_t status = 0;
  std::shared_ptr<const std::vector<uint8_t>> list;
  if (!ServiceSnapshot::Certificates(status, list)) return false;
  if (!ServiceShutdown::Accepting(run)) return true;
  const uint32_t result = SendFinalReply(connection, status, list->data(), uint32_t(list->size()));
  if (result != status) StoreResultWithoutOperation(result, run);
  return true;
}

// Reads the payload and carries the request out under the card lock (requests that need no
// phone exchange do not wait for it).
void Serve(RequestStart& request) {
  const int connection = request.connection.Get();
  const _RUVO_COMMAND_DATA& header = request.header;
  std::vector<uint8_t> payload;
  if (header.dataLength != 0) {
    const uint64_t length = uint64_t(header.labelLength) + header.dataLength;
    const ReceiveExactly receive = [connection](void* buf, size_t n) {
      return ReceiveWithin(connection, buf, n, kClientWaitMs);
    };
    if (ReceiveFrameBody(receive, length, kMaxRequestPayload, payload) != FrameStatus::Ok) {
      StoreResultWithoutOperation(RESULT_INVALID_DATA, request.run);  // no operation
      return;
    }
  }
  std::unique_lock<std::mutex> lock(hMutex, std::defer_lock);
  if (!NeedsThePhone(header.command) && !lock.try_lock() &&
      AnswerWithoutCard(connection, header.command, request.run)) {
    return;
  }
  if (!lock.owns_lock()) lock.lock();
  CardOperations* card = ServedCard();
  if (!card || !ServiceShutdown::Accepting(request.run)) return;
  ServiceSnapshot::TakeOver(*card);
  Carry(*card, connection, header, payload);
}

// Waits at most kClientWait for the one connection on the client path.
int AcceptWithin(int listener) {
  pollfd ready{listener, POLLIN, 0};
  int r;
  do {
    r = ::poll(&ready, 1, int(kClientWaitMs));
  } while (r < 0 && errno == EINTR);
  return r == 1 ? AcceptOne(listener) : -1;
}

}  // namespace

void StoreResultWithoutOperation(uint32_t result, unsigned run) {
  std::unique_lock<std::mutex> lock(hMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (ServiceShutdown::Accepting(run)) ServiceSnapshot::LeaveResult(result);
    return;
  }
  CardOperations* card = ServedCard();
  if (!card || !ServiceShutdown::Accepting(run)) return;
  ServiceSnapshot::TakeOver(*card);
  ServiceSnapshot::StoreResult(*card, result);
}

bool AnswerInLoop(int connection, const _RUVO_COMMAND_DATA& header, unsigned run) {
  if (NeedsThePhone(header.command) || header.dataLength != 0) return false;
  try {
    std::unique_lock<std::mutex> lock(hMutex, std::try_to_lock);
    if (!lock.owns_lock()) return AnswerWithoutCard(connection, header.command, run);
    CardOperations* card = ServedCard();
    if (!card || !ServiceShutdown::Accepting(run)) return true;
    ServiceSnapshot::TakeOver(*card);
    Carry(*card, connection, header, {});
  } catch (...) {
    StoreResultWithoutOperation(RESULT_FAIL, run);
  }
  return true;
}

void ServeOnThread(RequestStart& request) {
  try {
    Serve(request);
  } catch (...) {
    StoreResultWithoutOperation(RESULT_FAIL, request.run);
  }
}

void ThreadPKCS11client(std::unique_ptr<WorkerStart> start) {
  const unsigned run = ServiceShutdown::Run();
  try {
    ClientPathListener listener(start->clientPath);
    start->listening.set_value();
    const int fd = listener.Listening() ? AcceptWithin(listener.Get()) : -1;
    if (fd < 0) {
      StoreResultWithoutOperation(RESULT_OK, run);
      return;
    }
    RequestStart request{ServiceSocket(fd), {}, run};
    // Stopping, or a peer of another user: closed without a word, no trace in the result.
    if (!request.connection.Valid() || !PeerIsSameUser(fd)) return;
    if (!ReceiveWithin(fd, &request.header, sizeof(request.header), kClientWaitMs)) {
      StoreResultWithoutOperation(RESULT_INVALID_DATA, run);
      return;
    }
    ServeOnThread(request);
  } catch (...) {
    StoreResultWithoutOperation(RESULT_FAIL, run);
  }
}

void SetAfterFinalReplyForTests(AfterFinalReply hook) { afterFinalReply = hook; }

}  // namespace tolvane::service
