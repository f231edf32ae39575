# SPDX-License-Identifier: LGPL-2.1-or-later
"""A small client of Firefox's Marionette protocol: length-prefixed JSON ("LEN:JSON") over
TCP. Commands are [0, id, name, params]; replies [1, id, error, result]. A command may be sent
now and its reply read later (`send` / `reply`), so that the test can act while Firefox is
busy (a page load that waits for a signature confirmation).
"""
import json
import socket
import time


class MarionetteError(Exception):
    pass


class Marionette:
    def __init__(self, port, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.buffer = b""
        self.next_id = 0
        hello = self._read_packet(timeout)
        if hello.get("applicationType") != "gecko":
            raise MarionetteError("not a Marionette server: %r" % hello)

    def close(self):
        self.sock.close()

    def _read_packet(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            head, colon, rest = self.buffer.partition(b":")
            if colon:
                if not head.isdigit():
                    raise MarionetteError("bad packet header %r" % head[:20])
                length = int(head)
                if len(rest) >= length:
                    self.buffer = rest[length:]
                    return json.loads(rest[:length])
            left = deadline - time.monotonic()
            if left <= 0:
                raise MarionetteError("no reply within %.0f s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise MarionetteError("no reply within %.0f s" % timeout)
            if not chunk:
                raise MarionetteError("Firefox closed the Marionette connection")
            self.buffer += chunk

    def send(self, name, params=None):
        """Sends a command; returns its id for `reply`."""
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        return self.next_id

    def reply(self, command_id, timeout=60.0):
        while True:
            packet = self._read_packet(timeout)
            if isinstance(packet, list) and len(packet) == 4 and packet[0] == 1 \
                    and packet[1] == command_id:
                if packet[2]:
                    raise MarionetteError("%s: %s" % (packet[2].get("error"),
                                                      packet[2].get("message")))
                return packet[3]

    def call(self, name, params=None, timeout=60.0):
        return self.reply(self.send(name, params), timeout)

    def execute(self, script, args=None, timeout=60.0):
        """Runs a script in the current context; returns its value."""
        result = self.call("WebDriver:ExecuteScript", {"script": script, "args": args or []},
                           timeout)
        return result.get("value") if isinstance(result, dict) else result
