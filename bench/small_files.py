#!/usr/bin/env python3
"""Many small files into the receiving core, one after another, against a
stand-alone durable writer of the same files.

  small_files.py guest HOST PORT TOKEN --count N --size BYTES [--src IP]
  small_files.py writer DIR --count N --size BYTES

guest: one keep-alive connection with TCP_NODELAY (a browser sets it; a
client without it waits on delayed ACKs), for each file a create request and
one chunk with the whole file, each answer read before the next request.
writer: per file write, fdatasync, rename onto its name, folder fsync, one
file after another, no network.

Prints one line: "files=<n> seconds=<s> files_per_s=<r>" and, for guest,
the median creation and chunk milliseconds of each tenth of the run (the
flatness of the per-file cost).
"""
import argparse
import json
import os
import socket
import statistics
import sys
import time


def read_answer(sock, buf):
    """Reads one HTTP answer with a Content-Length; returns (status, body)."""
    while b"\r\n\r\n" not in buf:
        got = sock.recv(65536)
        if not got:
            sys.exit("small_files: connection closed")
        buf += got
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        got = sock.recv(65536)
        if not got:
            sys.exit("small_files: connection closed in a body")
        rest += got
    buf[:] = rest[length:]
    return status, rest[:length]


def guest(a):
    sock = socket.create_connection((a.host, a.port), source_address=(a.src, 0) if a.src else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    q = f"k={a.token}&client=small-files"
    common = f"Host: {a.host}:{a.port}\r\nX-WF-Client: small-files\r\n"
    payload = os.urandom(a.size)
    buf = bytearray()
    creates, chunks = [], []
    run = int(time.time() * 1000)
    t0 = time.perf_counter()
    for i in range(a.count):
        body = json.dumps({"name": f"f{i:06d}.bin", "size": a.size, "lastModified": 0,
                           "key": f"small-{run}-{i}"}).encode()
        t = time.perf_counter()
        sock.sendall(f"POST /api/uploads?{q} HTTP/1.1\r\n{common}Content-Type: application/json\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        status, answer = read_answer(sock, buf)
        if status != 200:
            sys.exit(f"small_files: create {status} {answer!r}")
        uid = json.loads(answer)["id"]
        t1 = time.perf_counter()
        sock.sendall(f"POST /api/uploads/{uid}?offset=0&{q} HTTP/1.1\r\n{common}"
                     f"Content-Type: application/octet-stream\r\nContent-Length: {a.size}\r\n\r\n".encode()
                     + payload)
        status, answer = read_answer(sock, buf)
        if status != 200 or not json.loads(answer).get("done"):
            sys.exit(f"small_files: chunk {status} {answer!r}")
        t2 = time.perf_counter()
        creates.append(t1 - t)
        chunks.append(t2 - t1)
    seconds = time.perf_counter() - t0
    sock.close()
    tenth = max(1, a.count // 10)
    parts = []
    for k in range(0, a.count, tenth):
        parts.append(f"{statistics.median(creates[k:k + tenth]) * 1e3:.2f}/"
                     f"{statistics.median(chunks[k:k + tenth]) * 1e3:.2f}")
    print(f"files={a.count} seconds={seconds:.4f} files_per_s={a.count / seconds:.1f} "
          f"create_chunk_ms_by_tenth={','.join(parts)}")


def writer(a):
    os.makedirs(a.dir, exist_ok=True)
    payload = os.urandom(a.size)
    dfd = os.open(a.dir, os.O_RDONLY | os.O_DIRECTORY)
    t0 = time.perf_counter()
    for i in range(a.count):
        tmp = os.path.join(a.dir, f".f{i:06d}.part")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, payload)
        os.fdatasync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(a.dir, f"f{i:06d}.bin"))
        os.fsync(dfd)
    seconds = time.perf_counter() - t0
    os.close(dfd)
    print(f"files={a.count} seconds={seconds:.4f} files_per_s={a.count / seconds:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["guest", "writer"])
    ap.add_argument("args", nargs="+")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--src", default="")
    a = ap.parse_args()
    if a.mode == "guest":
        a.host, a.port, a.token = a.args[0], int(a.args[1]), a.args[2]
        guest(a)
    else:
        a.dir = a.args[0]
        writer(a)


if __name__ == "__main__":
    main()
