#!/usr/bin/env python3
"""Captures ICMPv4 and ICMPv6 messages written by the Linux kernel, as
independent test vectors for the ICMP wire-format tests (checksums, quoting).

Run as root. Everything happens in a network namespace made for the run and
deleted afterwards: a TUN device with documentation addresses; the script
writes an echo request and a UDP datagram to a closed port into the TUN, and
prints the kernel's echo reply and port-unreachable message (whole IP packets,
hex, one per line after a label).
"""
import fcntl, os, struct, subprocess, sys, time

NS = "cv-icmp-capture-%d" % os.getpid()
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, proto, 0,
                      bytes(src), bytes(dst))
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def ipv6(src, dst, nh, payload):
    return struct.pack("!IHBB16s16s", 0x60000000, len(payload), nh, 64, bytes(src), bytes(dst)) + payload


def pseudo6(src, dst, nh, length):
    return bytes(src) + bytes(dst) + struct.pack("!IxxxB", length, nh)


def with_csum(msg, at, pseudo=b""):
    c = csum(pseudo + msg)
    return msg[:at] + struct.pack("!H", c) + msg[at + 2:]


A4, B4 = [192, 0, 2, 1], [192, 0, 2, 2]
A6 = bytes.fromhex("20010db8000000000000000000000001")
B6 = bytes.fromhex("20010db8000000000000000000000002")
PAYLOAD = b"corvanta icmp test\n"


def read_reply(tun, want, deadline):
    while time.time() < deadline:
        try:
            pkt = os.read(tun, 4096)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if want(pkt):
            return pkt
    raise SystemExit("no packet captured")


def capture():
    tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"cvicmp0", IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", "192.0.2.1/24", "dev", "cvicmp0"], check=True)
    subprocess.run(["ip", "addr", "add", "2001:db8::1/64", "dev", "cvicmp0", "nodad"], check=True)
    subprocess.run(["ip", "link", "set", "cvicmp0", "up"], check=True)
    deadline = time.time() + 5
    is4 = lambda proto: (lambda p: p[0] >> 4 == 4 and p[9] == proto)
    is6 = lambda nh, t: (lambda p: p[0] >> 4 == 6 and p[6] == nh and p[40] == t)

    echo = with_csum(struct.pack("!BBHHH", 8, 0, 0, 0x1234, 7) + PAYLOAD, 2)
    os.write(tun, ipv4(B4, A4, 1, echo))
    print("ipv4_echo_reply", read_reply(tun, is4(1), deadline).hex())

    udp = struct.pack("!HHHH", 40000, 9, 8 + len(PAYLOAD), 0) + PAYLOAD
    os.write(tun, ipv4(B4, A4, 17, udp))
    print("ipv4_port_unreachable", read_reply(tun, is4(1), deadline).hex())

    echo6 = struct.pack("!BBHHH", 128, 0, 0, 0x1234, 7) + PAYLOAD
    echo6 = with_csum(echo6, 2, pseudo6(B6, A6, 58, len(echo6)))
    os.write(tun, ipv6(B6, A6, 58, echo6))
    print("ipv6_echo_reply", read_reply(tun, is6(58, 129), deadline).hex())

    udp6 = struct.pack("!HHHH", 40000, 9, 8 + len(PAYLOAD), 0) + PAYLOAD
    udp6 = with_csum(udp6, 6, pseudo6(B6, A6, 17, len(udp6)))
    os.write(tun, ipv6(B6, A6, 17, udp6))
    print("ipv6_port_unreachable", read_reply(tun, is6(58, 1), deadline).hex())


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
