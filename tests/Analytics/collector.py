#!/usr/bin/python3
"""A stand-in for the analytics collection server: it accepts pipelined "/__utm.gif" requests
(GET, and POST to "/p/__utm.gif"), answers each as a script says and records every request line
with the status it got, one line each: "<status> <method> <target>[ <body>]".

The script is a comma-separated list of steps "behaviour" or "behaviourxN" (N requests); the last
step repeats for ever. Behaviours:
  ok        200 with Content-Length and a 35-byte body, the connection kept
  http10    "HTTP/1.0 200 OK", then the connection is closed
  close     200 with "Connection: close", then the connection is closed
  split     200 written a few bytes at a time
  nolength  200 without Content-Length, the body ending with the connection
  chunked   200 with a chunked body
  noreason  "HTTP/1.1 200" without reason phrase
  500, 503, 404   that status, no body, the connection kept
  stall     no answer, the connection held open
  held      the request logged when it arrives, answered as "ok" once a file named as the log with
            ".go" added exists (the test says when the answer leaves)
  reset     the connection reset without an answer
Only requests answered with a 200 count as delivered.
"""
import argparse
import asyncio
import os
import socket
import struct
import sys

GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
assert len(GIF) == 35


class Script:
    def __init__(self, text):
        self.steps = []
        for part in text.split(","):
            name, _, count = part.partition("x")
            self.steps.append([name, int(count) if count else 1])

    def next(self):
        step = self.steps[0]
        if len(self.steps) > 1:
            step[1] -= 1
            if step[1] == 0:
                self.steps.pop(0)
        return step[0]


async def handle(reader, writer, script, log):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            body = await reader.readexactly(length) if length else b""
            behaviour = script.next()
            record = f"{method} {target}" + (f" {body.decode('latin-1')}" if body else "")
            if behaviour in ("500", "503", "404"):
                log.write(f"{behaviour} {record}\n")
                log.flush()
                writer.write(f"HTTP/1.1 {behaviour} Error\r\nContent-Length: 0\r\n\r\n".encode())
                await writer.drain()
                continue
            if behaviour == "stall":
                log.write(f"stall {record}\n")
                log.flush()
                await reader.read()  # until the client gives up
                return
            if behaviour == "reset":
                log.write(f"reset {record}\n")
                log.flush()
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            log.write(f"200 {record}\n")
            log.flush()
            if behaviour == "held":
                while not os.path.exists(log.name + ".go"):
                    await asyncio.sleep(0.005)
                behaviour = "ok"
            if behaviour == "ok":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 35\r\n\r\n" + GIF)
            elif behaviour == "noreason":
                writer.write(b"HTTP/1.1 200\r\nContent-Length: 35\r\n\r\n" + GIF)
            elif behaviour == "chunked":
                writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             + b"10\r\n" + GIF[:16] + b"\r\n13\r\n" + GIF[16:] + b"\r\n0\r\n\r\n")
            elif behaviour == "split":
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n" + GIF
                for i in range(0, len(answer), 3):
                    writer.write(answer[i:i + 3])
                    await writer.drain()
                    await asyncio.sleep(0.002)
            elif behaviour in ("http10", "close", "nolength"):
                if behaviour == "http10":
                    writer.write(b"HTTP/1.0 200 OK\r\nContent-Length: 35\r\n\r\n" + GIF)
                elif behaviour == "close":
                    writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 35\r\n\r\n" + GIF)
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n\r\n" + GIF)
                await writer.drain()
                writer.close()
                return
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        if not writer.is_closing():
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    # Port 0 lets the system choose a free one; the port listened on is printed first, either way.
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", default="ok")
    args = parser.parse_args()
    script = Script(args.script)
    log = open(args.log, "a", buffering=1)
    server = await asyncio.start_server(lambda r, w: handle(r, w, script, log), "127.0.0.1", args.port)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
