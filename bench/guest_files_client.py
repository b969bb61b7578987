#!/usr/bin/env python3
"""A guest sending files the simplest honest way: one keep-alive connection
with TCP_NODELAY, and for each file the upload's start, then its bytes in
chunks of at most 32 MiB, each request waiting for its whole answer before the
next one leaves. The anchor of bench/browser.mjs.

  guest_files_client.py HOST PORT TOKEN FILE...

Prints one line: "files=<n> bytes=<n> seconds=<s>", timed from the first
upload's start to the last file's answer.
"""
import http.client
import json
import os
import secrets
import socket
import sys
import time
import urllib.parse

CHUNK = 32 << 20


def main():
    host, port, token, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    client = secrets.token_hex(12)
    auth = {"X-WF-Client": "1", "X-WF-Token": token, "X-Client-Id": client}

    def query(**extra):
        return urllib.parse.urlencode(dict(client=client, **extra, k=token))

    conn = http.client.HTTPConnection(host, port)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def call(method, path, body, content_type):
        conn.request(method, path, body=body, headers=dict(auth, **{"Content-Type": content_type}))
        resp = conn.getresponse()
        data = resp.read()
        if resp.status // 100 != 2:
            sys.exit(f"guest_files_client: {method} {path}: {resp.status} {data[:200]!r}")
        return json.loads(data or b"{}")

    # The core learns the guest at its first call, as the page's state request does.
    conn.request("GET", "/api/state?" + query(), headers=auth)
    conn.getresponse().read()
    total = 0
    start = time.monotonic()
    for path in files:
        size = os.path.getsize(path)
        name = os.path.basename(path)
        meta = {"name": name, "size": size, "lastModified": 0, "key": f"{name}-{size}"}
        st = call("POST", "/api/uploads?" + query(), json.dumps(meta).encode(), "application/json")
        with open(path, "rb") as f:
            while not st.get("done"):
                offset = int(st["offset"])
                f.seek(offset)
                body = f.read(min(CHUNK, size - offset))
                st = call("POST", f"/api/uploads/{st['id']}?" + query(offset=offset), body,
                          "application/octet-stream")
        if st.get("saved") != size:
            sys.exit(f"guest_files_client: {name}: saved {st.get('saved')} of {size}")
        total += size
    seconds = time.monotonic() - start
    print(f"files={len(files)} bytes={total} seconds={seconds:.3f}")


if __name__ == "__main__":
    main()
