#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The stand-in adb's server: relays 127.0.0.1:LOCAL to 127.0.0.1:DEVICE, as the adb server
relays a forwarded port to the phone, until it is ended ("adb kill-server"). Ending it closes
every relayed connection, as the end of the real server does.

  forwarder.py LOCAL DEVICE PIDFILE   writes its pid to PIDFILE once LOCAL listens
"""
import os
import signal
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
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    local, device, pidfile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", local))
    listener.listen(8)
    with open(pidfile + ".new", "w", encoding="ascii") as f:
        f.write("%d\n" % os.getpid())
    os.rename(pidfile + ".new", pidfile)
    while True:
        client, _ = listener.accept()
        try:
            phone = socket.create_connection(("127.0.0.1", device), timeout=10)
            phone.settimeout(None)
        except OSError:
            client.close()
            continue
        for a, b in ((client, phone), (phone, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


if __name__ == "__main__":
    main()
