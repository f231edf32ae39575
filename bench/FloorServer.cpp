// SPDX-License-Identifier: LGPL-2.1-or-later
// tolvane-floor: the local link's protocol at its floor. One thread, blocking calls, no card
// lock, no phone: for each rendezvous connection it reads the 26 bytes, binds the client
// path, closes the rendezvous, accepts the one connection and answers its request (the
// probe: nothing; certificates: the list it copied from the real service at start; login:
// 0xF3, the PIN, 0x80100000, the acknowledgement; signature: the same PIN phase, then 256
// zero bytes in place of a signature). What our module costs against it is the protocol's
// own cost; what the real service costs beyond it is the service's.
//   tolvane-floor --socket PATH --list-from SERVICE_SOCKET [--ready-file FILE]
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPathSize = 26;
constexpr uint32_t kGetCertificates = 0xF1, kSign = 0xF2, kLogin = 0xF7;
constexpr uint32_t kPinRequired = 0xF3, kPinAccepted = 0x80100000;
constexpr int kClientWaitMs = 10000;

sockaddr_un Address(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
    return a;
}

bool ReceiveAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_WAITALL);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool Send(int fd, const void* data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n); }

bool SendWord(int fd, uint32_t word) { return Send(fd, &word, 4); }

bool SendReply(int fd, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> reply(8 + body.size());
    const uint32_t head[2] = {0, uint32_t(body.size())};
    std::memcpy(reply.data(), head, 8);
    if (!body.empty()) std::memcpy(reply.data() + 8, body.data(), body.size());
    return Send(fd, reply.data(), reply.size());
}

int Listen(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a = Address(path);
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Connect(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The PIN phase of a login or a signature with the client's PIN: false when the client gave up.
bool PinPhase(int fd) {
    uint32_t transfer[2];
    if (!SendWord(fd, kPinRequired) || !ReceiveAll(fd, transfer, 8) || transfer[0] != 0 || transfer[1] > 16)
        return false;
    char pin[16];
    return ReceiveAll(fd, pin, transfer[1]) && SendWord(fd, kPinAccepted);
}

void Serve(int fd, const std::vector<uint8_t>& list) {
    uint32_t header[4];
    if (!ReceiveAll(fd, header, sizeof header)) return;
    switch (header[0]) {
        case kGetCertificates:
            SendReply(fd, list);
            break;
        case kLogin: {
            uint32_t ack[2];
            if (PinPhase(fd)) ReceiveAll(fd, ack, 8);
            break;
        }
        case kSign: {
            std::vector<uint8_t> payload(header[3] ? size_t(header[2]) + header[3] : 0);
            if (!payload.empty() && !ReceiveAll(fd, payload.data(), payload.size())) return;
            if ((header[1] & 0xFF) == 0xFE && !PinPhase(fd)) return;
            SendReply(fd, std::vector<uint8_t>(256, 0));
            break;
        }
        default:
            break;  // the probe: no reply
    }
}

// One rendezvous and its request, as the real service does them.
void ServeOne(int listener, const std::vector<uint8_t>& list) {
    int rendezvous = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (rendezvous < 0) return;
    char path[kPathSize] = {};
    const bool named = ReceiveAll(rendezvous, path, kPathSize) && path[kPathSize - 1] == '\0' &&
                       std::strncmp(path, "/tmp/", 5) == 0 && std::strchr(path + 5, '/') == nullptr;
    int client = named ? Listen(path) : -1;
    close(rendezvous);
    if (client < 0) return;
    pollfd ready{client, POLLIN, 0};
    int connection = poll(&ready, 1, kClientWaitMs) == 1 ? accept4(client, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(client);
    unlink(path);
    if (connection < 0) return;
    Serve(connection, list);
    close(connection);
}

// One request to the real service, as the module makes it: the rendezvous, then the client
// path. `list` null: a probe (no reply). Else the certificate list, false unless status 0.
bool AskService(const char* service, uint32_t command, std::vector<uint8_t>* list) {
    static unsigned serial = 0;
    char path[kPathSize] = {};
    std::snprintf(path, sizeof path, "/tmp/%020u", unsigned(getpid()) * 7919u + ++serial);
    int rendezvous = Connect(service);
    if (rendezvous < 0) return false;
    if (!Send(rendezvous, path, kPathSize)) {
        close(rendezvous);
        return false;
    }
    char byte;
    while (recv(rendezvous, &byte, 1, 0) > 0) {
    }
    close(rendezvous);
    int fd = -1;
    for (int attempt = 0; attempt < 40 && fd < 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 10));
        fd = Connect(path);
    }
    if (fd < 0) return false;
    const uint32_t header[4] = {command, 0, 0, 0};
    bool ok = Send(fd, header, sizeof header);
    if (ok && list) {
        uint32_t head[2];
        ok = ReceiveAll(fd, head, 8) && head[0] == 0;
        if (ok) {
            list->resize(head[1]);
            ok = list->empty() || ReceiveAll(fd, list->data(), list->size());
        }
    } else if (ok) {
        while (recv(fd, &byte, 1, 0) > 0) {
        }
    }
    close(fd);
    return ok;
}

// The certificate list of the real service. A probe first clears a result an earlier request
// left (the next certificate reply carries it); a service that has only just started its
// listener is given a few seconds.
bool FetchList(const char* service, std::vector<uint8_t>& list) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (AskService(service, 0, nullptr) && AskService(service, kGetCertificates, &list)) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, listFrom, readyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--socket") socketPath = argv[i + 1];
        else if (arg == "--list-from") listFrom = argv[i + 1];
        else if (arg == "--ready-file") readyFile = argv[i + 1];
    }
    if (socketPath.empty() || listFrom.empty()) {
        std::fprintf(stderr, "usage: tolvane-floor --socket PATH --list-from SERVICE_SOCKET [--ready-file FILE]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<uint8_t> list;
    if (!FetchList(listFrom.c_str(), list)) {
        std::fprintf(stderr, "tolvane-floor: no certificate list from %s\n", listFrom.c_str());
        return 1;
    }
    unlink(socketPath.c_str());
    int listener = Listen(socketPath.c_str());
    if (listener < 0) {
        std::perror("tolvane-floor: listen");
        return 1;
    }
    if (!readyFile.empty()) {
        if (std::FILE* f = std::fopen(readyFile.c_str(), "w")) {
            std::fprintf(f, "%zu\n", list.size());
            std::fclose(f);
        }
    }
    for (;;) ServeOne(listener, list);
}
