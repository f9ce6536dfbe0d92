# A SOCKS version 5 proxy (RFC 1928, CONNECT only) for the tests. Arguments: a log file, where
# each CONNECT is written as "<address type> <host> <port>", and a behaviour: "relay" (connects
# and relays), "refuse" (answers "connection refused"), "password-only" (accepts no method the
# client offers but username/password). Prints its port on the first line, then serves until killed.
import ipaddress, select, socket, struct, sys, threading

log_path, behaviour = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
log_lock = threading.Lock()


def exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(conn):
    try:
        version, count = exactly(conn, 2)
        methods = exactly(conn, count)
        if version != 5:
            return
        if behaviour == "password-only" or 0 not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(b"\x05\x00")
        version, command, _, kind = exactly(conn, 4)
        if kind == 1:
            host = str(ipaddress.IPv4Address(exactly(conn, 4)))
        elif kind == 4:
            host = str(ipaddress.IPv6Address(exactly(conn, 16)))
        elif kind == 3:
            host = exactly(conn, exactly(conn, 1)[0]).decode("ascii")
        else:
            return
        port = struct.unpack(">H", exactly(conn, 2))[0]
        with log_lock, open(log_path, "a") as log:
            log.write("%d %s %d\n" % (kind, host, port))
        if command != 1 or behaviour == "refuse":
            conn.sendall(b"\x05" + (b"\x05" if command == 1 else b"\x07") + b"\x00\x01" + b"\x00" * 6)
            return
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError:
            conn.sendall(b"\x05\x05\x00\x01" + b"\x00" * 6)
            return
        bound = upstream.getsockname()
        conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(bound[0]) + struct.pack(">H", bound[1]))
        with upstream:
            relay(conn, upstream)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
