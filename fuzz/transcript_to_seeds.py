#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Turns a simulated phone's transcript (make-transcript.sh) into seed inputs, one folder per
harness, in the layouts the harnesses read (FuzzInput pieces: a 16-bit length, then bytes).
Usage: transcript_to_seeds.py TRANSCRIPT OUTDIR"""
import json
import os
import struct
import sys

PIN_REQUIRED, CONFIRM, ACCEPTED, WRONG_PIN = 0xF3, 0xF4, 0x80100000, 0x8010002A


def piece(b):
    return struct.pack('<H', len(b)) + b


def words(*ws):
    return b''.join(struct.pack('<I', w) for w in ws)


def read(path):
    msgs = []
    with open(path) as f:
        for line in f:
            m = json.loads(line)
            if 'dir' in m:
                msgs.append((m['dir'], bytes.fromhex(m['hex'])))
    return msgs


def exchanges(msgs):
    """Each PC command (0xF1, 0xF2, 0xF7) with every message up to the next command."""
    out = []
    for d, b in msgs:
        if d == 'pc' and len(b) >= 4 and b[0] in (0xF1, 0xF2, 0xF7) and b[1:4] == b'\0\0\0':
            out.append((b, []))
        elif out:
            out[-1][1].append((d, b))
    return out


def module_list(answer):
    """The service's certificate list from the phone's answer (narrow labels, private
    records left out)."""
    count = struct.unpack_from('<I', answer, 4)[0]
    pos, body, passed = 8, b'', 0
    for _ in range(count):
        kind = answer[pos]
        n = struct.unpack_from('<I', answer, pos + 1)[0]
        name = answer[pos + 5:pos + 5 + n]
        pos += 5 + n
        m = struct.unpack_from('<I', answer, pos)[0]
        cert = answer[pos + 4:pos + 4 + m]
        pos += 4 + m
        if kind == 0xC1:
            continue
        label = name[0::2]
        body += struct.pack('<I', len(label)) + label + struct.pack('<I', len(cert)) + cert
        passed += 1
    return struct.pack('<I', passed) + body


def main():
    msgs = read(sys.argv[1])
    out = sys.argv[2]
    seeds = {}

    def add(harness, name, data):
        seeds.setdefault(harness, {})[name] = data

    # The announcement is the phone's first message, before any command.
    if msgs and msgs[0][0] == 'phone':
        add('fuzz_wifi_announcement', 'announcement', b'\x01' + msgs[0][1])
    pin_ok = words(0, 4) + b'1234'
    pin_bad = words(0, 4) + b'9999'
    answer = None
    for i, (command, rest) in enumerate(exchanges(msgs)):
        phone = [b for d, b in rest if d == 'phone']
        frames = b''.join(b'\x00' + piece(b) for b in phone)
        if command[0] == 0xF1 and phone:
            answer = phone[0]
            add('fuzz_certificate_answer', 'answer', frames)
            add('fuzz_service_request', 'certificates', words(0xF1, 0, 0, 0))
        elif command[0] == 0xF7:
            wrong = any(len(b) >= 4 and struct.unpack_from('<I', b)[0] == WRONG_PIN for b in phone)
            client = (pin_bad if wrong else pin_ok) + words(0, 0)
            add('fuzz_phone_login_signature', 'login%d' % i, b'\x00' + piece(client) + frames)
            add('fuzz_service_request', 'login%d' % i, words(0xF7, 0, 0, 0) + client)
        elif command[0] == 0xF2:
            label_len = struct.unpack_from('<I', command, 4)[0]
            payload = command[8:]
            add('fuzz_phone_login_signature', 'signature%d' % i,
                b'\x01' + piece(pin_ok) + bytes([label_len // 2]) + piece(payload) + frames)
            add('fuzz_service_request', 'signature%d' % i,
                words(0xF2, 0xFE, label_len, len(payload) - label_len) + payload + pin_ok)
            final = phone[-1] if phone else words(ACCEPTED)
            sig = final[4:]
            add('fuzz_module_replies', 'signature',
                b'\x01' + piece(b'') + piece(words(PIN_REQUIRED, ACCEPTED)) +
                piece(words(PIN_REQUIRED, CONFIRM, 0, len(sig)) + sig))
    add('fuzz_service_request', 'probe', words(0, 0, 0, 0))
    add('fuzz_settings_file', 'settings', b'jumpintro=242;\nwifiport=45323;\nusbport=9500;\n')
    add('fuzz_usb_hello', 'hello', hello())
    if answer is not None:
        body = module_list(answer)
        add('fuzz_module_certificate_list', 'list', body)
        add('fuzz_module_replies', 'list',
            b'\x00' + piece(words(0, len(body)) + body) +
            piece(words(PIN_REQUIRED, WRONG_PIN, 2)) + piece(b''))
    for harness, files in seeds.items():
        os.makedirs(os.path.join(out, harness), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(out, harness, name), 'wb') as f:
                f.write(data)


def hello():
    """A USB hello with the P-256 generator as the phone's point."""
    gx = bytes.fromhex('6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296')
    gy = bytes.fromhex('4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5')
    desc = b'samsung SM-A515F'
    return words(43, len(desc)) + desc + words(32) + gx + words(32) + gy


if __name__ == '__main__':
    main()
