# Answers an http.server request with a chunked 200 whose body never ends as far as the client can
# tell: after 64 MiB it stalls, holding the connection, so a client without a cap grows until it is
# stopped. Shared by the test servers that play a collector or container server gone wrong.
import time


def send_endless_chunked(handler, fill=b"y"):
    handler.send_response(200)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b"10000\r\n" + fill * 0x10000 + b"\r\n"
    try:
        for _ in range(1024):
            handler.wfile.write(chunk)
        time.sleep(60)
    except OSError:
        pass
    handler.close_connection = True
