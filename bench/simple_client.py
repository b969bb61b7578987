#!/usr/bin/env python3
"""The simple client of the benchmark: what a browser seeking in a video or a
phone fetching its inbox does. One keep-alive connection (Python's
http.client, default socket options), each request waits for its whole
answer before the next one leaves.

  simple_client.py ranges HOST PORT PATH --count N --range-size BYTES --size TOTAL [--unaligned]
  simple_client.py get HOST PORT PATH

Prints one line: "requests=<n> bytes=<n> seconds=<s> median_ms=<ms> max_ms=<ms>
over30=<n>", the last the requests that took over 30 ms (a delayed ACK costs
about 40).
"""
import argparse
import http.client
import random
import statistics
import sys
import time

PIECE = 1 << 20


def read_answer(conn, path, headers, want_status, buf):
    conn.request("GET", path, headers=headers)
    resp = conn.getresponse()
    if resp.status != want_status:
        sys.exit(f"simple_client: GET {path}: {resp.status}")
    got = 0
    view = memoryview(buf)
    while True:
        n = resp.readinto(view)
        if not n:
            break
        got += n
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["ranges", "get"])
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--range-size", type=int, default=1 << 20)
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--unaligned", action="store_true")
    a = ap.parse_args()

    conn = http.client.HTTPConnection(a.host, a.port)
    buf = bytearray(PIECE)
    times = []
    total = 0
    t0 = time.perf_counter()
    if a.mode == "get":
        t = time.perf_counter()
        total = read_answer(conn, a.path, {}, 200, buf)
        times.append(time.perf_counter() - t)
    else:
        rng = random.Random(42)
        slots = max(1, a.size // a.range_size)
        for _ in range(a.count):
            if a.unaligned:
                start = rng.randrange(0, max(1, a.size - a.range_size))
            else:
                start = rng.randrange(0, slots) * a.range_size
            end = min(a.size, start + a.range_size) - 1
            t = time.perf_counter()
            got = read_answer(conn, a.path, {"Range": f"bytes={start}-{end}"}, 206, buf)
            times.append(time.perf_counter() - t)
            if got != end - start + 1:
                sys.exit("simple_client: short range")
            total += got
    seconds = time.perf_counter() - t0
    conn.close()
    print(f"requests={len(times)} bytes={total} seconds={seconds:.4f} "
          f"median_ms={statistics.median(times) * 1e3:.3f} max_ms={max(times) * 1e3:.3f} "
          f"over30={sum(t > 0.030 for t in times)}")


if __name__ == "__main__":
    main()
