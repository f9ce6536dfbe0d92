"""A proxy that takes every request and never answers.

    silent_proxy.py PORT LOG

LOG: each request line, appended as it arrives, and "closed" with it once the client gave up the
connection.
"""
import socket
import sys
import threading

port = int(sys.argv[1])
log_path = sys.argv[2]
lock = threading.Lock()


def note(line):
    with lock:
        with open(log_path, "a") as log:
            log.write(line + "\n")


def serve(conn):
    try:
        data = b""
        while b"\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        note(line)
        while conn.recv(65536):
            pass
        note("closed " + line)
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
