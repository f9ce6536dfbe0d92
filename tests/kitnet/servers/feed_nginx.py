#!/usr/bin/env python3
"""nginx as the maker's servers for the kit's network tests.

Arguments: the prefix folder (configuration, logs) and the document root. Picks a free port,
writes the configuration, prints the port on its first line and becomes nginx, so that stopping
this process's pid stops nginx. Static files carry ETag and Last-Modified as nginx gives them.
"""
import os
import socket
import sys

prefix, root = sys.argv[1], sys.argv[2]
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]

config = f"""
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 128; }}
http {{
  log_format plain '$request_method $request_uri $status';
  access_log {prefix}/access.log plain;
  client_body_temp_path {prefix}/tmp-body;
  proxy_temp_path {prefix}/tmp-proxy;
  fastcgi_temp_path {prefix}/tmp-fastcgi;
  uwsgi_temp_path {prefix}/tmp-uwsgi;
  scgi_temp_path {prefix}/tmp-scgi;
  types {{ image/png png; image/jpeg jpg; text/html html; }}
  default_type application/json;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    # The ad list and the folder of its next version share a name: the list is the folder's index.
    location = /feeds-cdn.test/app/ivelt/app_ad {{ rewrite ^ /feeds-cdn.test/app/ivelt/app_ad/index.json last; }}
    # Everything again under /slow/, sent at a kilobyte a second, so that loads overlap.
    location /slow/ {{ alias {root}/; limit_rate 1024; }}
    location = /redirect {{ return 302 /feeds-cdn.test/app/ivelt/wtf; }}
    location = /missing.png {{ return 404 "<html><body>Not here</body></html>"; }}
  }}
}}
"""
with open(os.path.join(prefix, "nginx.conf"), "w") as out:
    out.write(config)
print(port, flush=True)
os.execvp("nginx", ["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-g", "daemon off;"])
