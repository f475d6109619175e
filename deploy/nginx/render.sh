#!/bin/sh
# Writes a self-contained nginx configuration for a loopback run (tests, the fleet demo):
#   render.sh PREFIX LISTEN GATEWAY DASHBOARD
# PREFIX is a new directory that holds the configuration, logs and temporary files; start
# nginx with: nginx -p PREFIX -c PREFIX/nginx.conf
set -eu
prefix=$1 listen=$2 gateway=$3 dashboard=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$prefix/logs" "$prefix/tmp"
sed -e "s|__LISTEN__|$listen|" -e "s|__GATEWAY__|$gateway|" -e "s|__DASHBOARD__|$dashboard|" \
  "$here/quenvor-fleet.conf" > "$prefix/quenvor-fleet.conf"
cat > "$prefix/nginx.conf" <<CONF
daemon off;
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
