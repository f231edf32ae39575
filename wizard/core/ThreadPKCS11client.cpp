// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ThreadPKCS11client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ByteWriter.h"
#include "CApp.h"
#include "CardLock.h"
#include "FrameLimits.h"
#include "FrameReader.h"
#include "MallocBytes.h"
#include "MessageCodes.h"
#include "ResultCodes.h"
#include "ServiceShutdown.h"
#include "ServiceSnapshot.h"
#include "SocketIo.h"

namespace tolvane::service {

namespace {

// The result of a worker that ran no operation. It never changes the last result under a
// request in progress, nor waits for one: with the card lock busy it is left to follow that
// request's result. After shut-down the last result is no longer the service's to write.
void StoreResult(uint32_t result) {
  std::unique_lock<std::mutex> lock(hMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (ServiceShutdown::Accepting()) ServiceSnapshot::LeaveResult(result);
    return;
  }
  if (!pApp || !ServiceShutdown::Accepting()) return;
  ServiceSnapshot::TakeOver(*pApp);
  ServiceSnapshot::StoreResult(*pApp, result);
}

// The presence probe and the certificate list need no phone exchange.
bool NeedsThePhone(uint32_t command) { return command == CMD_SIGN || command == CMD_LOGIN; }

// The final reply of 0xF1 and 0xF2: {0, n} and the n bytes, or exactly {code, 4}.
uint32_t SendFinalReply(int connection, uint32_t result, const uint8_t* body, uint32_t length) {
  ByteWriter reply(8 + (result == RESULT_OK ? length : 0));
  if (result == RESULT_OK) {
    reply.U32Host(RESULT_OK).U32Host(length).Bytes(body, length);
  } else {
    reply.U32Host(result).U32Host(ERROR_REPLY_LENGTH);
  }
  return SendOnce(connection, reply.Data().data(), reply.Size()) ? result : RESULT_INVALID_DATA;
}

// The acknowledgement of a successful login: one receive; only an error counts (an
// orderly close leaves the login's result).
uint32_t ReadLoginAcknowledgement(int connection) {
  _STATUS_HEADER ack{};
  ssize_t r;
  do {
    r = ::recv(connection, &ack, sizeof(ack), 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? RESULT_INVALID_DATA : RESULT_OK;
}

uint32_t Dispatch(CApp& app, int connection, const _RUVO_COMMAND_DATA& header,
                  const std::vector<uint8_t>& payload) {
  switch (header.command) {
    case CMD_SIGN: {
      uint8_t* raw = nullptr;
      uint32_t length = 0;
      const uint32_t rc = app.GetSignature(connection, header,
                                           payload.empty() ? nullptr : payload.data(), &raw,
                                           &length);
      MallocBytes signature(raw);
      return SendFinalReply(connection, rc, signature.get(), length);
    }
    case CMD_LOGIN: {
      const uint32_t rc = app.Login(connection, header);
      return rc == RESULT_OK ? ReadLoginAcknowledgement(connection) : rc;
    }
    case CMD_GET_CERTIFICATES: {
      uint8_t* raw = nullptr;
      uint32_t length = 0;
      const uint32_t rc = app.GetAvailableCertificate(&raw, &length);
      MallocBytes list(raw);
      if (list) ServiceSnapshot::StoreList(list.get(), length);
      return SendFinalReply(connection, rc, list.get(), list ? length : 0);
    }
    default:
      return RESULT_OK;  // the presence probe, or a command we do not know: no reply
  }
}

// A request that needs no phone exchange, while another request holds the card lock. False
// when it must wait for the card lock after all (no certificate list known yet).
bool AnswerWithoutCard(int connection, uint32_t command) {
  if (command != CMD_GET_CERTIFICATES) {
    StoreResult(RESULT_OK);  // a probe, or a command we do not know: no reply
    return true;
  }
  uint32_t status = 0;
  std::vector<uint8_t> list;
  if (!ServiceSnapshot::Certificates(status, list)) return false;
  if (!ServiceShutdown::Accepting()) return true;
  const uint32_t result = SendFinalReply(connection, status, list.data(), uint32_t(list.size()));
  if (result != status) StoreResult(result);
  return true;
}

// Reads the request and carries it out under the card lock (requests that need no phone
// exchange do not wait for it).
void ServeRequest(int connection) {
  _RUVO_COMMAND_DATA header{};
  if (!ReceiveAll(connection, &header, sizeof(header))) {
    StoreResult(RESULT_INVALID_DATA);
    return;
  }
  uint32_t result = RESULT_OK;
  std::vector<uint8_t> payload;
  if (header.dataLength != 0) {
    const uint64_t length = uint64_t(header.labelLength) + header.dataLength;
    if (ReceiveFrameBody(connection, length, MAX_REQUEST_PAYLOAD, payload) != FrameStatus::Ok) {
      result = RESULT_INVALID_DATA;
    }
  }
  if (result != RESULT_OK) {
    StoreResult(result);  // no operation
    return;
  }
  std::unique_lock<std::mutex> lock(hMutex, std::defer_lock);
  if (!NeedsThePhone(header.command) && !lock.try_lock() &&
      AnswerWithoutCard(connection, header.command)) {
    return;
  }
  if (!lock.owns_lock()) lock.lock();
  if (!pApp || !ServiceShutdown::Accepting()) return;
  ServiceSnapshot::TakeOver(*pApp);
  result = Dispatch(*pApp, connection, header, payload);
  ServiceSnapshot::StoreResult(*pApp, result);
}

void RunWorker(WorkerStart& start) {
  std::unique_ptr<ClientPathListener> listener = std::move(start.opened);
  if (!listener) listener = std::make_unique<ClientPathListener>(start.clientPath);
  start.listening.set_value();
  if (!listener->Listening()) {
    StoreResult(RESULT_OK);
    return;
  }
  const int fd = AcceptOne(listener->Get());
  if (fd < 0) {
    StoreResult(RESULT_OK);
    return;
  }
  ServiceSocket connection(fd);
  // Stopping, or a peer of another user: closed without a word, no trace in the result.
  if (!connection.Valid() || !PeerIsSameUser(connection.Get())) return;
  ServeRequest(connection.Get());
}

}  // namespace

void ThreadPKCS11client(std::unique_ptr<WorkerStart> start) {
  try {
    RunWorker(*start);
  } catch (...) {
    StoreResult(RESULT_FAIL);
  }
}

}  // namespace tolvane::service
