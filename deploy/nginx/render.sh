#!/bin/sh
# Writes a self-contained nginx configuration for a loopback run (tests, the fleet demo):
#   render.sh PREFIX LISTEN GATEWAY DASHBOARD
# PREFIX is a new directory that holds the configuration, logs and temporary files; start
# nginx with: nginx -p PREFIX -c PREFIX/nginx.conf
#
# nginx writes a request body or an upstream answer that outgrows its memory buffers (16 KiB for
# a body) to PREFIX/tmp, from its worker process. Started by root, the worker runs as `nobody`:
# PREFIX and PREFIX/tmp are then opened for search only (0711, not listing), nginx makes each
# folder under tmp the worker's own (0700). On a log rotation (USR1) the master creates the new
# logs, gives them to the worker, and the worker reopens them by name: PREFIX/logs stays root's,
# searchable by the worker's group only (0710). Not 0711: nginx creates its logs world-readable
# (0644 under the usual umask) and they carry request lines; nor the worker's: the master opens
# and chowns whatever name it finds there. A PREFIX inside a folder the worker cannot enter is
# refused here rather than answered with 500 later.
set -eu
prefix=$1 listen=$2 gateway=$3 dashboard=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$prefix/logs" "$prefix/tmp"
user_line=
if [ "$(id -u)" -eq 0 ]; then
  worker=nobody
  worker_group=$(id -gn "$worker")
  chmod 0711 "$prefix" "$prefix/tmp"
  chgrp "$worker_group" "$prefix/logs"
  chmod 0710 "$prefix/logs"
  if ! setpriv --reuid="$worker" --regid="$worker_group" --clear-groups \
    sh -c 'test -x "$1/tmp" && test -x "$1/logs"' sh "$prefix"; then
    echo "render.sh: nginx's worker ($worker) cannot reach $prefix/tmp or $prefix/logs: put PREFIX where it can" >&2
    exit 1
  fi
  user_line="user $worker $worker_group;"
fi
sed -e "s|__LISTEN__|$listen|" -e "s|__GATEWAY__|$gateway|" -e "s|__DASHBOARD__|$dashboard|" \
  "$here/quenvor-fleet.conf" > "$prefix/quenvor-fleet.conf"
cat > "$prefix/nginx.conf" <<CONF
daemon off;
$user_line
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log $prefix/logs/access.log;
    client_body_temp_path $prefix/tmp/body;
    proxy_temp_path $prefix/tmp/proxy;
    fastcgi_temp_path $prefix/tmp/fastcgi;
    uwsgi_temp_path $prefix/tmp/uwsgi;
    scgi_temp_path $prefix/tmp/scgi;
    include $prefix/quenvor-fleet.conf;
}
CONF
