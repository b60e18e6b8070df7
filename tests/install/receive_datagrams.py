#!/usr/bin/env python3
"""Binds a datagram socket at PATH, then prints each datagram that arrives,
one a line, until COUNT arrived or TIMEOUT seconds passed. Ready once the
socket is bound: it touches READY_FILE then."""
import os
import socket
import sys

path, count, ready_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
receiver.bind(path)
receiver.settimeout(20)
open(ready_file, "w").close()
for _ in range(count):
    print(receiver.recv(65536).decode(errors="replace").replace("\t", "|"), flush=True)
