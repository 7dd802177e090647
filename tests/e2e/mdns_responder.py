#!/usr/bin/python3
"""Announces one printer over mDNS (python3-zeroconf) until it is stopped.

    mdns_responder.py ADDRESS INSTANCE HOSTNAME [KEY=VALUE ...]

Registers INSTANCE._ipp._tcp.local. with an SRV record for HOSTNAME, an A record for ADDRESS
and the TXT properties given, answering only on the interface that has ADDRESS. Prints
"ready" once registered. Debian's own interpreter, where python3-zeroconf is installed.
"""
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main() -> int:
    address, instance, hostname = sys.argv[1:4]
    properties = dict(arg.split("=", 1) for arg in sys.argv[4:])
    info = ServiceInfo(
        "_ipp._tcp.local.",
        f"{instance}._ipp._tcp.local.",
        addresses=[socket.inet_aton(address)],
        port=631,
        properties=properties,
        server=f"{hostname}.",
    )
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    zc.register_service(info)
    print("ready", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
