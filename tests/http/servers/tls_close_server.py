# A TLS server whose answers end in different ways, one per path: with or without the TLS close
# notification, framed by the end of the connection, by a length or by chunks. Makes a self-signed
# certificate for itself (clients do not check it). Prints its port on the first line, then
# serves until killed.
import os, socket, ssl, subprocess, sys, tempfile, threading

BODY = bytes(i % 251 for i in range(5000))

def chunked(data, size=1000):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"

# path: (head fields, body, whether the close notification is sent)
ANSWERS = {
    "/until-close-notify": (b"", BODY, True),
    "/until-close-abrupt": (b"", BODY, False),
    "/gzip-until-close-abrupt": (b"Transfer-Encoding: gzip\r\n", None, False),
    "/length-abrupt": (b"Content-Length: %d\r\n" % len(BODY), BODY, False),
    "/chunked-abrupt": (b"Transfer-Encoding: chunked\r\n", chunked(BODY), False),
    "/short-length-notify": (b"Content-Length: %d\r\n" % (len(BODY) + 1000), BODY, True),
}

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
# The server is killed rather than ended: the key's folder goes once the context holds the key.
with tempfile.TemporaryDirectory() as directory:
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    context.load_cert_chain(cert, key)

def serve(raw):
    raw.settimeout(10)
    try:
        conn = context.wrap_socket(raw, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        path = head.split(b" ")[1].decode()
        fields, body, notify = ANSWERS.get(path, (b"", b"not found", True))
        if body is None:
            import gzip
            body = gzip.compress(BODY, mtime=0)
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + fields + b"Connection: close\r\n\r\n" + body)
        if notify:
            try:
                conn.unwrap()
            except (OSError, ValueError):
                pass
        else:
            # Ends the TCP connection under the TLS session: no close notification goes out.
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
        conn.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
