"""Pages for the headless web view's tests.

    web_server.py PORT LOGFILE

Pictures: /pic-WxH.png (a PNG of that size), /bad.png (bytes that are no picture).
Every request is appended to LOGFILE as one line "METHOD PATH" before it is answered, so a test
can tell what was fetched. /submit answers with the form it got, decoded by urllib.parse.parse_qs.
/links holds links the web view refuses (a script, a file, mail) and one it follows. /slow answers
after 60 s (tests stop it or let it time out first); /reset closes the connection without an answer.
/endless announces a gibibyte and sends it as fast as it is taken; /trickle sends a few bytes of a
page that never ends every tenth of a second.
"""
import html
import http.server
import json
import socket
import struct
import sys
import time
import urllib.parse
import zlib

START = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>
  Start &amp; Welcome   page </title>
<style>p { color: red }</style><script>document.title = "not run";</script></head>
<body><h1>Hello   there</h1>
<p>Some <b>bold</b> text &lt;here&gt; &#233;&#x4e2d;.</p>
<ul>
<li><a href="page2">Second page</a></li>
<li><a href='/dir/../page3?x=1#frag'>Third  page</a></li>
<li><a href=redirect?to=/page2>Redirected</a></li>
<li><a href="/redirect?to=/secret">Refused</a></li>
<li><a href="/error">Broken</a></li>
<li><a href="/reset">Reset</a></li>
<li><a href="/slow">Slow</a></li>
<li><a href="mailto:someone@example.com">Mail</a></li>
<li><a href="file:///etc/passwd">File</a></li>
<li><a href="//127.0.0.1:PORT/page2?proto=relative">Scheme relative</a></li>
</ul>
<!-- <a href="/hidden">Hidden</a> -->
</body></html>
"""

LINKS = """<html><head><title>Links</title></head><body><ul>
<li><a href="javascript:document.title='run'">Script</a></li>
<li><a href="file:///etc/passwd">File</a></li>
<li><a href="mailto:someone@example.com">Mail</a></li>
<li><a href="page2">Second page</a></li>
</ul></body></html>
"""

FORM = """<html><head><title>Sign in</title></head><body>
<form method="post" action="submit?from=form">
<input type="text" name="user" placeholder="User name">
<input type="password" name="pass" placeholder="Password">
<input type="hidden" name="token" value="t&amp;1">
<input type="checkbox" name="remember" checked>
<input type="checkbox" name="spam">
<input type="submit" name="go" value="Sign in">
</form>
<form action="/submit" method="get"><input name="q" value="old"><button>Search</button></form>
<form action="/postredirect" method="POST"><input name="x" value="1"><input type="submit" value="Post and move"></form>
</body></html>
"""


def png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    raw = b''.join(b'\x00' + b'\x20\x60\xc0' * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def page(title, body=''):
    return '<html><head><title>%s</title></head><body><p>%s</p></body></html>' % (
        html.escape(title), html.escape(body))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def record(self):
        with open(sys.argv[2], 'a') as log:
            log.write('%s %s\n' % (self.command, self.path))

    def answer(self, status, body, kind='text/html; charset=utf-8', headers=()):
        data = body.encode('utf-8')
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def answer_bytes(self, data, kind):
        self.send_response(200)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == '/start':
            self.answer(200, START.replace('PORT', sys.argv[1]))
        elif url.path == '/form':
            self.answer(200, FORM)
        elif url.path == '/links':
            self.answer(200, LINKS)
        elif url.path in ('/page2', '/page3', '/secret'):
            self.answer(200, page(url.path[1:].capitalize(), url.query))
        elif url.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', query['to'][0])
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif url.path == '/submit':
            self.answer(200, page('Query', json.dumps(query, sort_keys=True, ensure_ascii=False)))
        elif url.path == '/error':
            self.answer(500, page('Server trouble', 'try later'))
        elif url.path == '/plain':
            self.answer(200, 'first line\n\n  second line  \n', kind='text/plain; charset=utf-8')
        elif url.path == '/latin1':
            data = page('Caf\u00e9').encode('latin-1')
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=iso-8859-1')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif url.path.startswith('/pic-'):
            # /pic-WxH.png: a picture of that size.
            width, height = url.path[5:-4].split('x')
            self.answer_bytes(png(int(width), int(height)), 'image/png')
        elif url.path == '/bad.png':
            self.answer_bytes(b'\x89PNG\r\n\x1a\n' + b'\xff' * 64, 'image/png')
        elif url.path == '/reset':
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            self.connection.close()
            self.close_connection = True
        elif url.path == '/slow':
            time.sleep(60)
            self.answer(200, page('Slow'))
        elif url.path == '/endless':
            # Announces a gibibyte and sends as fast as the client takes it; when the client leaves,
            # "SENT /endless N" says how much it took (its socket's buffers included).
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(1 << 30))
            self.end_headers()
            sent = 0
            piece = b'<p>' + b'x' * 65533
            try:
                while sent < 1 << 30:
                    self.wfile.write(piece)
                    sent += len(piece)
            except OSError:
                pass
            with open(sys.argv[2], 'a') as log:
                log.write('SENT /endless %d\n' % sent)
            self.close_connection = True
        elif url.path == '/trickle':
            # A page that never ends: a few bytes every tenth of a second, for as long as the client
            # stays (a minute at most).
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b'4\r\n<p>x\r\n')
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        else:
            self.answer(404, page('Not found'))

    def do_POST(self):
        self.record()
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length).decode('utf-8')
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/postredirect':
            self.send_response(303)
            self.send_header('Location', '/page2?after=post')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        self.answer(200, page('Got', json.dumps({'query': url.query, 'form': form,
                                                 'type': self.headers.get('Content-Type')},
                                                sort_keys=True, ensure_ascii=False)))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
