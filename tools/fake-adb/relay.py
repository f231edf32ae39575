#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The stand-in adb's port forward: listens on 127.0.0.1:LOCAL and relays every connection
to 127.0.0.1:DEVICE, as the adb server relays to the device. Once it listens it writes its
process id into READY_FILE; it runs until killed ("adb kill-server")."""
import os
import socket
import sys
import threading


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    local, device, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    os.setsid()  # outlives the adb command that started it, as the server's forward does
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", local))
    server.listen(8)
    with open(ready + ".tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % os.getpid())
    os.rename(ready + ".tmp", ready)
    while True:
        client, _ = server.accept()
        try:
            target = socket.create_connection(("127.0.0.1", device), timeout=5)
            target.settimeout(None)
        except OSError:
            client.close()  # adb, too, takes the connection and drops it
            continue
        for a, b in ((client, target), (target, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


if __name__ == "__main__":
    main()
