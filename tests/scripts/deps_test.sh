#!/bin/sh
# scripts/deps.sh against stand-ins for dpkg-query, apt-get and sudo on PATH
# (nothing is installed): which packages `run` and `test` ask for, the wait
# for a package lock that another installation holds, and its bound.
# Usage: deps_test.sh <deps.sh>
set -eu
DEPS=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export WORK
mkdir "$WORK/bin"
failures=0
check() {  # check <description> <command...>
  what=$1
  shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what" >&2; failures=$((failures + 1)); fi
}

# Every package is missing.
printf '#!/bin/sh\nexit 1\n' >"$WORK/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$WORK/bin/sudo"
# Records its arguments; fails as a held lock does while $WORK/held counts
# down from the number written there.
cat >"$WORK/bin/apt-get" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$WORK/apt.log"
held=$(cat "$WORK/held" 2>/dev/null || echo 0)
if [ "$held" -gt 0 ]; then
  echo $((held - 1)) >"$WORK/held"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
[ ! -e "$WORK/broken" ] || { echo "E: Unable to locate package nothing" >&2; exit 100; }
STANDIN
chmod +x "$WORK/bin/"*
deps() { PATH="$WORK/bin:$PATH" DEPS_LOCK_POLL_SECS=1 "$DEPS" "$@" >"$WORK/out" 2>&1; }
installed() { grep '^install' "$WORK/apt.log" | tail -n 1; }
asks_for() { installed | tr ' ' '\n' | grep -qx "$1"; }
lacks() { ! asks_for "$1"; }

check "run: succeeds" deps run
for p in build-essential libgtk-3-dev libwebkit2gtk-4.1-dev libyaml-dev libsodium-dev iproute2; do
  check "run: asks for $p" asks_for $p
done
for p in wine64 chromium g++-mingw-w64-x86-64-posix microsocks tinyproxy xvfb clang libgtest-dev; do
  check "run: leaves $p to the tests" lacks $p
done
check "test: succeeds" deps
for p in build-essential wine64 chromium microsocks xvfb clang libgtest-dev; do check "test: asks for $p" asks_for $p; done

echo 2 >"$WORK/held"
: >"$WORK/apt.log"
check "a lock held twice is waited for" deps run
check "then the update was tried again and the install ran" eval '[ "$(grep -c "^update" "$WORK/apt.log")" -eq 3 ] && asks_for libgtk-3-dev'
check "it said it waits" grep -q "another package installation holds the lock" "$WORK/out"

echo 1000 >"$WORK/held"
check "a lock never released ends the wait" eval '! DEPS_LOCK_WAIT_SECS=2 deps run'
check "and says so" grep -q "the package lock was still held after 2 s" "$WORK/out"
check "after a bounded number of tries" eval '[ "$(grep -c "^update" "$WORK/apt.log")" -le 6 ]'

echo 0 >"$WORK/held"
touch "$WORK/broken"
: >"$WORK/apt.log"
check "another failure is not waited for" eval '! deps run'
check "it was tried once" eval '[ "$(grep -c "^update" "$WORK/apt.log")" -eq 1 ]'

[ "$failures" -eq 0 ] || { cat "$WORK/out" >&2; echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
