"""Serves the files of a folder, as a picture server would.

    picture_server.py PORT FOLDER LOGFILE

GET /NAME answers the file FOLDER/NAME (404 when there is none). Every request is appended to
LOGFILE as one line "METHOD PATH" before it is answered.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(sys.argv[3], 'a') as log:
            log.write('%s %s\n' % (self.command, self.path))
        name = os.path.basename(self.path.split('?', 1)[0])
        path = os.path.join(sys.argv[2], name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(path, 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
