# A server that answers as a misbehaving server would, one answer per path, with bodies made by
# Python's gzip and zlib modules. Prints its port on the first line, then serves until killed.
# "/count" answers how many requests reached each path so far ("path=n" lines).
import gzip, socket, sys, threading, time, zlib, collections

TEXT = b"The quick brown fox jumps over the lazy dog. " * 40
ONE, TWO = b"first member|", b"second member"
counts = collections.Counter()

def gz(data):
    return gzip.compress(data, mtime=0)

def chunked(data, size=100):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"

def answer(head, body, status=b"200 OK"):
    return b"HTTP/1.1 " + status + b"\r\n" + head + b"Connection: close\r\n\r\n" + body

def with_length(headers, body):
    return answer(headers + b"Content-Length: %d\r\n" % len(body), body)

def respond(path):
    if path == "/multi-member":
        return with_length(b"Content-Encoding: gzip\r\n", gz(ONE) + gz(TWO))
    if path == "/truncated-gzip":
        return with_length(b"Content-Encoding: gzip\r\n", gz(TEXT)[:-8])
    if path == "/gzip-upper":
        return with_length(b"Content-Encoding: GZIP\r\n", gz(TEXT))
    if path == "/gzip-twice":
        return with_length(b"Content-Encoding: gzip, gzip\r\n", gz(gz(TEXT)))
    if path == "/deflate":
        return with_length(b"Content-Encoding: deflate\r\n", zlib.compress(TEXT))
    if path == "/unknown-content-coding":
        return with_length(b"Content-Encoding: br\r\n", TEXT)
    if path == "/chunked-identity":
        return answer(b"Transfer-Encoding: chunked, identity\r\n", chunked(TEXT))
    if path == "/gzip-chunked":
        return answer(b"Transfer-Encoding: gzip, chunked\r\n", chunked(gz(TEXT)))
    if path == "/gzip-transfer-until-close":
        return answer(b"Transfer-Encoding: gzip\r\n", gz(TEXT))
    if path == "/truncated-gzip-chunked":
        return answer(b"Transfer-Encoding: gzip, chunked\r\n", chunked(gz(TEXT)[:-8]))
    if path == "/unknown-transfer-coding":
        return answer(b"Transfer-Encoding: br, chunked\r\n", chunked(TEXT))
    if path == "/empty-gzip":
        return with_length(b"Content-Encoding: gzip\r\n", b"")
    if path == "/empty-gzip-until-close":
        return answer(b"Content-Encoding: gzip\r\n", b"")
    if path == "/empty-gzip-chunked":
        return answer(b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked(b""))
    if path == "/leading-zero-length":
        return answer(b"Content-Length: 010\r\n", b"0123456789")
    if path.startswith("/bomb/"):
        # "/bomb/<where>/<n>": n zero bytes gzipped (or deflated), named as a transfer coding
        # (chunked or up to the end of the connection), as the content coding, or as both.
        _, _, where, size = path.split("/")
        if where == "content-deflate":
            return with_length(b"Content-Encoding: deflate\r\n", zlib.compress(b"\0" * int(size), 9))
        packed = gz(b"\0" * int(size))
        if where == "transfer-chunked":
            return answer(b"Transfer-Encoding: gzip, chunked\r\n", chunked(packed, 4096))
        if where == "transfer-until-close":
            return answer(b"Transfer-Encoding: gzip\r\n", packed)
        if where == "content-chunked":
            return answer(b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked(packed, 4096))
        if where == "content-twice":
            return with_length(b"Content-Encoding: gzip, gzip\r\n", gz(packed))
        if where == "content-and-transfer":
            return answer(b"Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n", chunked(gz(packed), 4096))
        return with_length(b"Content-Encoding: gzip\r\n", packed)
    if path.startswith("/cookie-flood/"):
        # 200 cookies "c<first + i>", one Set-Cookie line each.
        first = int(path.rsplit("/", 1)[1])
        lines = b"".join(b"Set-Cookie: c%d=v; Path=/\r\n" % (first + i) for i in range(200))
        return with_length(lines, b"flood")
    if path == "/cookie":
        body = b"cookie"
        return with_length(b"Set-Cookie: flavour=oat; Path=/\r\nCache-Control: max-age=600\r\n", body)
    return with_length(b"", b"not found")

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data

def serve(conn):
    try:
        head = read_head(conn)
        if head is None:
            return
        path = head.split(b" ")[1].decode()
        counts[path] += 1
        if path == "/count":
            body = "".join("%s=%d\n" % item for item in sorted(counts.items()) if item[0] != "/count").encode()
            conn.sendall(with_length(b"", body))
        elif path == "/echo-cookie":
            cookie = b""
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"cookie":
                    cookie = value.strip()
            conn.sendall(with_length(b"", cookie))
        elif path == "/stall":
            # A part of the body, then nothing until the client goes.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
            conn.recv(1)
        elif path.startswith("/slow-redirect/"):
            # "/slow-redirect/<n>": n redirects, each answered after 0.4 s, then the resource.
            left = int(path.rsplit("/", 1)[1])
            time.sleep(0.4)
            if left > 0:
                conn.sendall(answer(b"Location: /slow-redirect/%d\r\nContent-Length: 0\r\n" % (left - 1), b"",
                                    b"302 Found"))
            else:
                conn.sendall(with_length(b"", b"arrived"))
        elif path == "/endless-script":
            # A proxy auto-configuration script that never ends: a comment that goes on for ever.
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            piece = b"// " + b"x" * 65000 + b"\n"
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            while True:
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        elif path == "/trickled-script":
            # A script that announces a length it sends a byte at a time, five bytes a second.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")
            while True:
                conn.sendall(b"/")
                time.sleep(0.2)
        elif path == "/close-at-once":
            pass  # reads the head, closes without a word
        elif path == "/too-large":
            # Answers before reading the body, then stops reading: the client's write fails.
            conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large")
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        else:
            conn.sendall(respond(path))
    except OSError:
        pass
    finally:
        conn.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
