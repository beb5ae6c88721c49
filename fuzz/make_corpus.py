#!/usr/bin/env python3
"""Writes the seed corpus of the conversation fuzz target into fuzz/corpus/.

Each seed is a well-formed conversation in the input layout that
conversation_fuzzer.cpp describes: a mode byte, the calls to run, a fragment
table and the server's stream (login response first). Run it again after a
change of the layout; the files are small and kept in the repository.
"""
import os
import struct
import sys

CALLS = [
    "getConfig", "setConfig", "getDisplayData", "getPingResult",
    "getCurrentDomain", "setDomain", "requestOperation", "getAccounts",
    "getAllGroups", "setAccount", "startBackup", "nextBackup", "cancelBackup",
    "startRestore", "nextRestore", "cancelRestore", "startLog", "nextLog",
    "cancelLog", "disconnect", "reconnect", "connect",
]


def call(name, variant=0):
    return CALLS.index(name) | (variant << 5)


def header(command, size, error=0, request_id=bytes(16), last_flag=1):
    h = bytearray(64)
    struct.pack_into("<Q", h, 8, error)
    h[20:36] = request_id
    h[36] = command
    h[38] = last_flag
    struct.pack_into("<I", h, 40, size)
    return bytes(h)


def response(command, body=b"", error=0, **kw):
    return header(command, len(body), error, **kw) + body


def login(status_x=0x55, status_y=0x45, client_word=0, tail_word=0, error=0):
    body = bytearray(584)
    struct.pack_into("<I", body, 32, client_word)
    struct.pack_into("<III", body, 572, status_x, status_y, tail_word)
    return response(1, bytes(body), error)


def pattern(n, seed=1):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def side_result(flag=1, x=0, y=0):
    return bytes([flag]) + bytes(7) + struct.pack("<QQ", x, y)


def chunk_status(size, part=0, last=0):
    return struct.pack("<QII", size, part, last)


def xor(data, key):
    return bytes(b ^ key[i % 16] for i, b in enumerate(data))


def seed(calls, stream, mode=0, fragments=b""):
    return bytes([mode, len(calls)]) + bytes(calls) + bytes([len(fragments)]) + \
        fragments + stream


def seeds():
    key = bytes(range(0x40, 0x50))
    accounts = pattern(2 * 328, 3)
    s = {}
    s["login_only"] = seed([], login())
    s["login_refused"] = seed([], login(error=2))
    s["login_no_side"] = seed([], login(status_x=0x53))
    s["y_side"] = seed([], login(status_x=0x61, status_y=0x23), mode=1)
    s["configuration"] = seed(
        [call("getConfig"), call("setConfig", 1), call("getDisplayData"),
         call("getPingResult"), call("getCurrentDomain"), call("setDomain"),
         call("requestOperation")],
        login() + response(12, pattern(1592)) + response(13, side_result(1, 0, 30)) +
        response(11, pattern(1376, 5)) + response(19, pattern(6176, 9)) +
        response(21, pattern(528) + side_result(1, 0, 2)) +
        response(15, side_result(0)) + response(20), mode=4)
    s["accounts_groups"] = seed(
        [call("getAccounts", 1 + 3), call("getAllGroups"), call("setAccount", 2),
         call("getAccounts"), call("getAllGroups")],
        login() +
        header(16, len(accounts), request_id=key) + xor(accounts, key) +
        response(18, pattern(3 * 64, 11)) + response(17, side_result(1, 0, 0)) +
        response(16) + response(18))
    s["server_errors"] = seed(
        [call("getConfig"), call("getAllGroups"), call("getCurrentDomain"),
         call("nextRestore", 1)],
        login() + response(12, pattern(1592), error=2) +
        response(18, pattern(64), error=0x800000540000000F) +
        response(21, pattern(552), error=0x0000008000000000) +
        response(205, bytes(4), error=30))
    s["backup"] = seed(
        [call("startBackup"), call("nextBackup"), call("nextBackup"),
         call("cancelBackup")],
        login() + response(203) +
        response(206, chunk_status(300, 1, 2) + struct.pack("<II", 7, 0)) +
        pattern(300, 13) +
        response(206, chunk_status(0, 2, 2) + bytes(8)) +
        response(206, bytes(24)))
    s["restore"] = seed(
        [call("startRestore"), call("nextRestore", 1), call("nextRestore", 3),
         call("cancelRestore"), call("cancelRestore")],
        login() + response(202) + response(205, struct.pack("<I", 1)) +
        response(205, struct.pack("<I", 3)) + response(205, bytes(4)) +
        response(205, bytes(4), last_flag=0))
    s["server_log"] = seed(
        [call("startLog"), call("nextLog"), call("nextLog"), call("cancelLog")],
        login() + response(201) +
        response(204, chunk_status(200) + b"\x01" + bytes(7) +
                 struct.pack("<QQII", 0, 30, 9, 0)) + pattern(200, 17) +
        response(204, chunk_status(0x100001) + bytes(32)) +
        response(204, bytes(48)))
    s["reconnect"] = seed(
        [call("disconnect"), call("reconnect"), call("getConfig"),
         call("reconnect"), call("connect")],
        login(client_word=5, tail_word=6) + login(client_word=5, tail_word=6) +
        response(12, pattern(1592)) + login(client_word=9, tail_word=6) +
        login())
    s["sliced"] = seed(
        [call("getConfig"), call("getAccounts"), call("nextBackup")],
        login() + response(12, pattern(1592)) +
        header(16, 328, request_id=key) + xor(pattern(328), key) +
        response(206, chunk_status(5000) + bytes(8)) + pattern(5000),
        fragments=bytes([1, 7, 64, 3, 241]), mode=4)
    s["broken_pieces"] = seed(
        [call("getConfig"), call("getConfig"), call("getConfig"),
         call("getConfig"), call("getConfig"), call("getConfig")],
        login() + response(12, pattern(1592)) * 6,
        fragments=bytes([250, 250, 250, 0, 250, 255, 252, 253, 254, 250]))
    s["bad_sizes"] = seed(
        [call("getConfig"), call("getAccounts"), call("getAllGroups"),
         call("requestOperation"), call("cancelBackup")],
        login() + header(12, 1591) + header(16, 330) + header(18, 65) +
        header(20, 4) + bytes(4) + header(11, 24))
    return s


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
