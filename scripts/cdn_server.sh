# shellcheck shell=bash
# A static file server on 127.0.0.1 standing in for the CDN: nginx when it is installed (HTTP/1.1, keep-alive,
# sendfile, byte ranges, ETag and Last-Modified, as CDNs and object stores answer), else Python's http.server
# (HTTP/1.0, no ranges, no validators). The query part of a request ("?hash=…") is ignored, as static hosts do.
#
# Sourced by scripts/demo.sh and the benchmarks:
#   start_cdn_server FOLDER WORK_DIR   serves FOLDER on a port the system picks, with its configuration, logs and
#                                      temporary files in WORK_DIR; sets CDN_SERVER_PID, CDN_BASE and CDN_SERVER_NAME
#   stop_cdn_server                    stops it by its PID (safe to call twice)
# Run on its own, it serves in the foreground and prints the port as the first line on standard output (the
# socket listens before that line is written, so a client may connect at once):
#   bash scripts/cdn_server.sh [--nginx|--python] FOLDER WORK_DIR
#   --nginx fails with exit status 3 when nginx is not installed; without a choice nginx is used when present.
# CDN_SERVER=nginx|python chooses the server for start_cdn_server (default: nginx when installed).
# CDN_RATE=BYTES paces every response to that many bytes a second per connection (nginx only), so a small demo
# download lasts long enough to watch.
#
# nginx runs as the calling user (a master and one worker, no system service) from a configuration written into
# WORK_DIR; started by root, its worker stays root instead of dropping to nobody, so every file the caller can
# read is served. The listening socket is
# opened first and handed over to nginx, so there is no race for the port. Cache-Control follows
# docs/cdn_layout.md: "no-cache" for requests without a hash query (manifest.json, latest.json), immutable for
# addresses carrying "?hash=" (archives, HD map files).

# The nginx binary: on PATH, or in /usr/sbin, which is not on a normal user's PATH on Debian.
cdn_nginx_binary() {
  local found
  found=$(command -v nginx 2> /dev/null) || found=/usr/sbin/nginx
  [[ -x $found ]] && echo "$found"
}

# Serves FOLDER with nginx in the foreground (the process becomes nginx).
cdn_serve_nginx() {
  local folder work nginx
  folder=$(cd "$1" && pwd) || return 1
  mkdir -p "$2" || return 1
  work=$(cd "$2" && pwd)
  nginx=$(cdn_nginx_binary) || {
    echo "cdn server: nginx is not installed (Debian package nginx-light; bash scripts/setup.sh installs it)" >&2
    return 3
  }
  mkdir -p "$work/temp"
  local user_line=""
  # Started as root, nginx would run its worker as nobody, which cannot read a private temporary folder.
  (($(id -u) == 0)) && user_line="user $(id -un) $(id -gn);"
  local rate_line=""
  [[ -n ${CDN_RATE:-} ]] && rate_line="limit_rate ${CDN_RATE};"
  cat > "$work/nginx.conf.in" <<EOF
daemon off;
worker_processes 1;
$user_line
pid $work/nginx.pid;
error_log $work/error.log notice;
events { worker_connections 512; }
http {
    log_format cdn '\$connection \$connection_requests \$status "\$request" \$body_bytes_sent "\$http_range"';
    access_log $work/access.log cdn;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    types { application/json json; application/zip zip; text/plain txt; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65s;
    keepalive_requests 10000;
    etag on;
    gzip off;
    server_tokens off;
    map \$arg_hash \$cdn_cache_control {
        "" "no-cache";
        default "public, max-age=31536000, immutable";
    }
    server {
        listen 127.0.0.1:@PORT@;
        server_name localhost;
        root $folder;
        autoindex off;
        add_header Cache-Control \$cdn_cache_control;
        $rate_line
        location / { try_files \$uri =404; }
        # The launcher's news document, read by the page from its own origin.
        location = /launcher/news.php {
            default_type application/json;
            add_header Cache-Control no-cache;
            add_header Access-Control-Allow-Origin *;
            try_files \$uri =404;
        }
    }
}
EOF
  # Python opens the socket, writes the configuration with its port, prints the port and becomes nginx, which
  # takes the open socket over through its NGINX variable (as on a binary upgrade).
  exec python3 -c '
import os, socket, sys
nginx, work = sys.argv[1:]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(511)
listener.set_inheritable(True)
port = listener.getsockname()[1]
with open(os.path.join(work, "nginx.conf.in")) as template:
    config = template.read().replace("@PORT@", str(port))
with open(os.path.join(work, "nginx.conf"), "w") as out:
    out.write(config)
print(port, flush=True)
env = dict(os.environ, NGINX=f"{listener.fileno()};")
os.execve(nginx, [nginx, "-p", work + "/", "-e", os.path.join(work, "error.log"),
                  "-c", os.path.join(work, "nginx.conf")], env)
' "$nginx" "$work"
}

# Serves FOLDER with Python's http.server in the foreground (the process becomes Python).
cdn_serve_python() {
  exec python3 -u -c '
import functools, http.server, sys

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

handler = functools.partial(QuietHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
' "$1"
}

start_cdn_server() {
  local folder=$1 work=$2 choice=${CDN_SERVER:-auto}
  mkdir -p "$work"
  rm -f "$work/port"
  case $choice in
    nginx) ;;
    python) ;;
    auto) if cdn_nginx_binary > /dev/null; then choice=nginx; else choice=python; fi ;;
    *) echo "cdn server: CDN_SERVER must be nginx or python, not $choice" >&2; return 2 ;;
  esac
  bash "${BASH_SOURCE[0]}" "--$choice" "$folder" "$work" > "$work/port" 2> "$work/errors" &
  CDN_SERVER_PID=$!
  local _
  for _ in $(seq 100); do
    [[ -s $work/port ]] && break
    if ! kill -0 "$CDN_SERVER_PID" 2> /dev/null; then
      cat "$work/errors" >&2
      CDN_SERVER_PID=
      return 1
    fi
    sleep 0.1
  done
  [[ -s $work/port ]] || { echo "cdn server: no port after 10 s" >&2; stop_cdn_server; return 1; }
  CDN_BASE="http://127.0.0.1:$(head -n1 "$work/port")"
  if [[ $choice == nginx ]]; then
    CDN_SERVER_NAME="$("$(cdn_nginx_binary)" -v 2>&1 | sed 's/^nginx version: //') (keep-alive, ranges, ETag)"
  else
    CDN_SERVER_NAME="Python http.server (HTTP/1.0, no ranges, no ETag)"
  fi
}

stop_cdn_server() {
  if [[ -n ${CDN_SERVER_PID:-} ]]; then
    kill "$CDN_SERVER_PID" 2> /dev/null || true
    wait "$CDN_SERVER_PID" 2> /dev/null || true
    CDN_SERVER_PID=
  fi
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  server=auto
  case "${1:-}" in
    --nginx) server=nginx; shift ;;
    --python) server=python; shift ;;
  esac
  if (($# != 2)); then
    echo "usage: bash scripts/cdn_server.sh [--nginx|--python] FOLDER WORK_DIR" >&2
    exit 2
  fi
  [[ $server == auto ]] && { if cdn_nginx_binary > /dev/null; then server=nginx; else server=python; fi; }
  if [[ $server == nginx ]]; then cdn_serve_nginx "$1" "$2"; else cdn_serve_python "$1"; fi
fi
