#!/usr/bin/env python3
"""A bounded loopback flood of the scan-notification receiver, for receiver_flood_test.sh.

    receiver_flood.py KIND PORT --rate N --seconds S [--sources FIRST:COUNT] [--hold SECONDS]

KIND is one of
  refuse  POST /scan_event with a wrong token, each from the next source address in turn
  get     GET / without any token, each from the next source address in turn
  churn   connections that send nothing and are reset after --hold seconds
Every connection comes from one of COUNT addresses counted up from FIRST (127.x.y.z), at most N
a second for S seconds; each wait on a socket is bounded. At the end it prints one line:
KIND sent=... answered=... failed=... (for churn: opened=... failed=...).
"""
import argparse
import ipaddress
import socket
import struct
import sys
import threading
import time

REQUESTS = {
    "refuse": (b"POST /scan_event HTTP/1.1\r\nHost: pc\r\nAuthorization: Bearer wrong\r\n"
               b"Content-Type: application/json\r\nContent-Length: 17\r\n\r\n"
               b'{"boxName":"bad"}'),
    "get": b"GET / HTTP/1.0\r\n\r\n",
}


class Pacer:
    """Hands out send times N a second; threads take the next one in turn."""

    def __init__(self, rate, seconds):
        self.lock = threading.Lock()
        self.step = 1.0 / rate
        self.next = time.monotonic()
        self.end = self.next + seconds
        self.count = 0

    def take(self):
        with self.lock:
            now = time.monotonic()
            if now >= self.end:
                return None
            # Slots missed while the receiver was slow are dropped, not made up in a burst.
            self.next = max(self.next, now - 0.1)
            slot, index = self.next, self.count
            self.next += self.step
            self.count += 1
        if slot >= self.end:
            return None
        delay = slot - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        return index


def connect(port, source, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["refuse", "get", "churn"])
    p.add_argument("port", type=int)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--sources", default="127.0.1.1:1")
    p.add_argument("--hold", type=float, default=0.9)
    p.add_argument("--threads", type=int, default=6)
    a = p.parse_args()
    first, count = a.sources.split(":")
    base = int(ipaddress.IPv4Address(first))
    sources = [str(ipaddress.IPv4Address(base + i)) for i in range(int(count))]
    pacer = Pacer(a.rate, a.seconds)
    totals = {"sent": 0, "answered": 0, "failed": 0}
    lock = threading.Lock()

    def add(**kw):
        with lock:
            for k, v in kw.items():
                totals[k] += v

    def request_worker():
        request = REQUESTS[a.kind]
        while (i := pacer.take()) is not None:
            try:
                with connect(a.port, sources[i % len(sources)], 3) as s:
                    s.sendall(request)
                    data = b""
                    while chunk := s.recv(4096):
                        data += chunk
                add(sent=1, answered=1 if data.startswith(b"HTTP/1.0 ") else 0)
            except OSError:
                add(sent=1, failed=1)

    held = []  # (close time, socket), oldest first
    held_lock = threading.Lock()
    reset = struct.pack("ii", 1, 0)

    def churn_worker():
        while (i := pacer.take()) is not None:
            try:
                s = connect(a.port, sources[i % len(sources)], 3)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
                with held_lock:
                    held.append((time.monotonic() + a.hold, s))
                add(sent=1)
            except OSError:
                add(sent=1, failed=1)

    def closer():
        while True:
            now = time.monotonic()
            with held_lock:
                while held and held[0][0] <= now:
                    held.pop(0)[1].close()
                left = len(held)
            if left == 0 and now >= pacer.end:
                return
            time.sleep(0.01)

    worker = churn_worker if a.kind == "churn" else request_worker
    threads = [threading.Thread(target=worker, daemon=True) for _ in range(a.threads)]
    if a.kind == "churn":
        threads.append(threading.Thread(target=closer, daemon=True))
    for t in threads:
        t.start()
    for t in threads:
        t.join(a.seconds + a.hold + 10)
    with held_lock:
        for _, s in held:
            s.close()
    if a.kind == "churn":
        print(f"churn opened={totals['sent'] - totals['failed']} failed={totals['failed']}")
    else:
        print(f"{a.kind} sent={totals['sent']} answered={totals['answered']} "
              f"failed={totals['failed']}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
