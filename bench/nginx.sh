# Sourced by the benchmarks (after scripts/processes.sh): one nginx on $HOST
# serving a folder, configured the same way for every benchmark so that their
# direct rows compare.
#
# start_nginx ROOT: writes $work/nginx/nginx.conf, starts nginx in the
# foreground under the benchmark's process list, waits until it listens, and
# sets nginx_port and nginx_pid.
start_nginx() {
    local root=$1
    mkdir -p "$work/nginx"
    nginx_port=$(free_port)
    cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 16000; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 900s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen $HOST:$nginx_port;
    root $root;
  }
}
EOF
    start nginx nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
    nginx_pid=$started_pid
    wait_listen "$nginx_port" tcp "$nginx_pid"
}
