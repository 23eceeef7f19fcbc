#!/usr/bin/env python3
"""Captures packets written by the Linux kernel's own TCP/IP stack, as
independent test vectors for the wire-format tests (checksums, TCP options).

Run as root. Everything happens in a network namespace made for the run and
deleted afterwards: a TUN device with documentation addresses, a TCP connect
and a UDP send towards the far side; the packets the kernel writes into the
TUN are printed as hex, one per line, after a label.
"""
import fcntl, os, socket, struct, subprocess, sys, time

NS = "cv-wire-capture-%d" % os.getpid()
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def protocol(p):
    return p[9] if p[0] >> 4 == 4 else p[6]


def read_until(tun, proto, deadline):
    while time.time() < deadline:
        try:
            pkt = os.read(tun, 4096)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if protocol(pkt) == proto:
            return pkt
    raise SystemExit("no packet captured")


def capture():
    tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"cvcap0", IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", "192.0.2.1/24", "dev", "cvcap0"], check=True)
    subprocess.run(["ip", "addr", "add", "2001:db8::1/64", "dev", "cvcap0", "nodad"], check=True)
    subprocess.run(["ip", "link", "set", "cvcap0", "up"], check=True)
    deadline = time.time() + 5
    for fam, dst, label in ((socket.AF_INET, "192.0.2.2", "ipv4"), (socket.AF_INET6, "2001:db8::2", "ipv6")):
        t = socket.socket(fam, socket.SOCK_STREAM)
        t.setblocking(False)
        try:
            t.connect((dst, 8080))
        except BlockingIOError:
            pass
        print(label + "_tcp_syn", read_until(tun, 6, deadline).hex())
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.sendto(b"corvanta wire test\n", (dst, 5353))
        print(label + "_udp", read_until(tun, 17, deadline).hex())
        t.close()
        u.close()


def main():
    if sys.argv[1:] == ["--inside"]:
        capture()
        return
    subprocess.run(["ip", "netns", "add", NS], check=True)
    try:
        r = subprocess.run(["timeout", "20", "ip", "netns", "exec", NS, sys.executable,
                            os.path.abspath(__file__), "--inside"])
        sys.exit(r.returncode)
    finally:
        subprocess.run(["ip", "netns", "del", NS], check=False)


if __name__ == "__main__":
    main()
