# A static file server on 127.0.0.1 standing in for the CDN; sourced by scripts/demo.sh and the benchmarks.
#   start_cdn_server FOLDER LOG_PREFIX   serves FOLDER on a port the system picks; sets CDN_SERVER_PID, CDN_BASE
#   stop_cdn_server                       stops it (safe to call twice)
# The query part of a request ("?hash=…") is ignored, as static hosts do.

start_cdn_server() {
  local folder=$1 prefix=$2
  python3 -u - "$folder" > "$prefix.port" 2> "$prefix.errors" <<'PY' &
import functools, http.server, sys

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

handler = functools.partial(QuietHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1])
server.serve_forever()
PY
  CDN_SERVER_PID=$!
  local _
  for _ in $(seq 100); do
    [[ -s $prefix.port ]] && break
    if ! kill -0 "$CDN_SERVER_PID" 2> /dev/null; then
      cat "$prefix.errors" >&2
      CDN_SERVER_PID=
      return 1
    fi
    sleep 0.1
  done
  [[ -s $prefix.port ]] || { echo "cdn server: no port after 10 s" >&2; return 1; }
  CDN_BASE="http://127.0.0.1:$(head -n1 "$prefix.port")"
}

stop_cdn_server() {
  if [[ -n ${CDN_SERVER_PID:-} ]]; then
    kill "$CDN_SERVER_PID" 2> /dev/null || true
    wait "$CDN_SERVER_PID" 2> /dev/null || true
    CDN_SERVER_PID=
  fi
}
