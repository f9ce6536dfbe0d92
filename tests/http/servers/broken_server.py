# A server that answers every connection in one broken way, chosen by the first argument, or (for
# "gunzip-echo") echoes a gzip request body inflated by Python's gzip module. Prints its port on
# the first line, then serves until killed.
import gzip, socket, sys

case = sys.argv[1]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data

answers = {
    "truncated-body": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b",
    "bad-chunk-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "length-mismatch": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "closed-mid-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nfirst part of a long chunk",
    "interim-then-final": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfinal",
    "endless-interim": b"HTTP/1.1 100 Continue\r\n\r\n" * 200,
    "huge-headers": b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-Filler-%d: %s\r\n" % (i, b"a" * 1000) for i in range(200)) + b"\r\n",
    "not-http": b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
    "close-at-once": b"",
}

held = []
while True:
    conn, _ = listener.accept()
    if case == "no-answer":
        read_head(conn)
        held.append(conn)  # kept open, never answered
        continue
    head = read_head(conn)
    if case == "gunzip-echo":
        head, _, body = head.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            body += conn.recv(65536)
        inflated = gzip.decompress(body)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(inflated) + inflated)
        conn.close()
        continue
    try:
        conn.sendall(answers[case])
    except OSError:
        pass
    conn.close()
