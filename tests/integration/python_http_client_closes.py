#!/usr/bin/env python3
"""Drives the running service with the standard library's http.client.

After a reply that says `connection: close`, http.client opens a new
connection for the next request by itself; a reply that closes without saying
so makes that next request fail. So each closing exchange below is followed by
a ping on the same client object, which must succeed; a ping on a connection
that stays open must be answered on the same socket and say nothing of a close.
Exits with 0 when all holds, 1 with one line per fault otherwise.
"""
import http.client
import sys

HOST, PORT = "127.0.0.1", 47890
OVER_LIMIT = b" " * (1024 * 1024 + 1)

# name, method, path, body, headers, status
CLOSING = [
    ("start body over 1 MiB", "POST", "/start", OVER_LIMIT, {"Content-Type": "application/json"}, 400),
    ("stop body over 1 MiB", "POST", "/stop", OVER_LIMIT, {}, 200),
    ("PUT /stop body over 1 MiB", "PUT", "/stop", OVER_LIMIT, {}, 405),
    # http.client sends the body at once, whatever it announces; one that
    # came whole with the head would be dropped and the connection kept.
    ("100-continue answered before its body", "POST", "/stop", b"0" * 100000, {"Expect": "100-continue"}, 200),
]


def ping(client, faults, after):
    try:
        client.request("GET", "/ping")
        reply = client.getresponse()
        body = reply.read()
    except (http.client.HTTPException, OSError) as error:
        faults.append(f"{after}: the next request failed: {error!r}")
        client.close()
        return
    if reply.status != 200 or len(body) != 64:
        faults.append(f"{after}: the next ping got {reply.status} with {len(body)} bytes")
    if reply.getheader("connection") is not None:
        faults.append(f"{after}: a kept connection's reply says connection: {reply.getheader('connection')}")


def main():
    faults = []
    client = http.client.HTTPConnection(HOST, PORT, timeout=30)
    for name, method, path, body, headers, status in CLOSING:
        try:
            client.request(method, path, body=body, headers=headers)
            reply = client.getresponse()
            reply.read()
        except (http.client.HTTPException, OSError) as error:
            faults.append(f"{name}: {error!r}")
            client.close()
            continue
        if reply.status != status:
            faults.append(f"{name}: status {reply.status}, expected {status}")
        if reply.getheader("connection") != "close":
            faults.append(f"{name}: connection header {reply.getheader('connection')!r}, expected 'close'")
        ping(client, faults, name)

    # The ping's connection stays open: the next one goes over the same socket.
    socket_before = client.sock
    ping(client, faults, "a kept connection")
    if socket_before is None or client.sock is not socket_before:
        faults.append("a kept connection was not kept")
    client.close()

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
