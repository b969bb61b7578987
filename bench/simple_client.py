#!/usr/bin/env python3
"""The simple client of the benchmark: what a browser seeking in a video or a
phone fetching its inbox does. One keep-alive connection (Python's
http.client, default socket options), each request waits for its whole
answer before the next one leaves.

  simple_client.py ranges HOST PORT PATH --count N --range-size BYTES --size TOTAL [--unaligned]
  simple_client.py get HOST PORT PATH
  simple_client.py pair HOST PORT PATH --other PORT2 PATH2 --count N ... (ranges)

Prints one line: "requests=<n> bytes=<n> seconds=<s> median_ms=<ms> max_ms=<ms>
over30=<n>", the last the requests that took over 30 ms (a delayed ACK costs
about 40).

pair asks two servers for the same ranges, one request to each in turn, on a
keep-alive connection to each, so both meet the machine in the same state. A
connection here often keeps a speed of its own (up to 1.7 x between two to
the same server), so run it twice with the servers swapped. It prints the line
above for each server, the second's keys ending in "_b"; seconds is then the
time spent waiting for that server's answers.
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


def ranges(a):
    """The ranges asked, as (first, last) byte, the same sequence every run."""
    rng = random.Random(42)
    slots = max(1, a.size // a.range_size)
    for _ in range(a.count):
        if a.unaligned:
            start = rng.randrange(0, max(1, a.size - a.range_size))
        else:
            start = rng.randrange(0, slots) * a.range_size
        yield start, min(a.size, start + a.range_size) - 1


def timed_range(conn, path, first, last, buf):
    t = time.perf_counter()
    got = read_answer(conn, path, {"Range": f"bytes={first}-{last}"}, 206, buf)
    if got != last - first + 1:
        sys.exit("simple_client: short range")
    return time.perf_counter() - t


def summary(times, total, seconds, key=""):
    return (f"requests{key}={len(times)} bytes{key}={total} seconds{key}={seconds:.4f} "
            f"median_ms{key}={statistics.median(times) * 1e3:.3f} max_ms{key}={max(times) * 1e3:.3f} "
            f"over30{key}={sum(t > 0.030 for t in times)}")


def pair(a):
    conns = [http.client.HTTPConnection(a.host, a.port),
             http.client.HTTPConnection(a.host, int(a.other[0]))]
    paths = [a.path, a.other[1]]
    buf = bytearray(PIECE)
    times = [[], []]
    total = 0
    for i, (first, last) in enumerate(ranges(a)):
        # Who goes first alternates, so neither always follows the other.
        for k in (i % 2, 1 - i % 2):
            times[k].append(timed_range(conns[k], paths[k], first, last, buf))
        total += last - first + 1
    for c in conns:
        c.close()
    print(summary(times[0], total, sum(times[0])) + " " + summary(times[1], total, sum(times[1]), "_b"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["ranges", "get", "pair"])
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--range-size", type=int, default=1 << 20)
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--unaligned", action="store_true")
    ap.add_argument("--other", nargs=2, metavar=("PORT", "PATH"))
    a = ap.parse_args()
    if a.mode == "pair":
        if not a.other:
            sys.exit("simple_client: pair needs --other PORT PATH")
        pair(a)
        return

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
        for first, last in ranges(a):
            times.append(timed_range(conn, a.path, first, last, buf))
            total += last - first + 1
    seconds = time.perf_counter() - t0
    conn.close()
    print(summary(times, total, seconds))


if __name__ == "__main__":
    main()
