#!/usr/bin/env bash
# Sets everything up and runs the whole suite: a Release build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each through CTest;
# then a ThreadSanitizer build of the server and of the multi-worker tests
# (CTest label `workers`: tunnel, UDP relay, QUIC proxy and the client with
# workers = 2; the socket activation tests, whose workers share the passed
# sockets);
# then clang-format and clang-tidy over the tree (scripts/lint.sh), the man
# pages are linted, the Debian package is built, linted and (as root)
# installed, run and purged, and its units are driven under a real systemd
# in a container (tests/system/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${VELNOR_TEST_JOBS:-2}

echo "== include rules"
bash scripts/check_layout.sh

for kind in release sanitize; do
  echo "== $kind build"
  # The Release build also compiles the benchmarks, so that a change that
  # breaks them fails here and the static checks below cover them.
  if [ "$kind" = release ]; then
    bash scripts/build.sh release -DVELNOR_BENCH=ON
  else
    bash scripts/build.sh "$kind"
  fi
  echo "== $kind tests"
  (cd "build/$kind" && ctest --output-on-failure -j "$jobs")
done

echo "== static checks (clang-format, clang-tidy)"
bash scripts/lint.sh build/release

echo "== tsan build"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}
VELNOR_BUILD_TARGETS="velnor-server velnor-client integration_tunnel_connect_test
  integration_tunnel_request_test integration_tunnel_reuse_test
  integration_udp_relay_test integration_quic_proxy_test integration_workers_test integration_metrics_test
  integration_systemd_test integration_systemd_udp_test integration_shutdown_test unit_salt_filter_test
  integration_client_workers_test integration_client_failover_test integration_client_udp_test
  integration_client_http_proxy_test integration_destination_rules_test integration_reload_test
  integration_source_guard_test integration_users_test integration_replay_store_test" \
  bash scripts/build.sh tsan
echo "== tsan tests"
# The bulk-volume tests (TunnelFlow) are left to the other builds: under TSan
# they take minutes and exercise no sharing the others do not.
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L workers -R '^workers2\.' -E 'TunnelFlow' &&
  ctest --output-on-failure -R '^unit\.SaltFilter' && ctest --output-on-failure -R '^integration\.Systemd')

echo "== man pages (mandoc -T lint)"
if ! lint=$(mandoc -T lint man/*.[0-9] 2>&1) || [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi

echo "== Debian package (build, lintian, install, serve, purge)"
bash scripts/package_test.sh build/release

# The units under a real systemd booted in a container (as root only; a
# machine that cannot boot one says so and skips).
echo "== system test (the package under systemd in a container)"
bash tests/system/run.sh build/release

# Every fuzz target for a few seconds: enough to replay the seeds and the
# regression inputs and to catch a parser that breaks on its first mutations.
echo "== fuzz targets"
bash scripts/fuzz.sh --seconds "${VELNOR_FUZZ_SECONDS:-4}"
