#!/usr/bin/env bash
# tavms-sim's control API through a real HTTP client (curl) with tavmsctl
# as the tool: the --control checks, every path and method of the OpenAPI
# file against what the server serves, a failover, sides turned refusing
# and blackholed, a counted fault, the journal's counts, reset, and the
# Python example test of docs/simulator.md.
# Usage: sim_control_curl_test.sh TAVMS_SIM TAVMSCTL OPENAPI_FILE PYTHON_EXAMPLE
set -uo pipefail
sim=$1 ctl=$2 openapi=$3 example=$4
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-control.XXXXXX)
pid=
stop() { [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; }
trap 'stop; rm -rf "$work"' EXIT

echo "== --control is checked before anything listens"
for bad in "$X" "$X:65536" "$X:port" "127.0.0.01:80" "10.1.2.3:8080"; do
    "$sim" --x "$X" --y "$Y" --dir "$work" --control "$bad" 2>"$work/err"
    status=$?
    [ "$status" -eq 2 ] || fail "--control $bad: status $status, $(cat "$work/err")"
done
grep -q -- "--control-any-address" "$work/err" || fail "a remote address does not name the option that allows it"
"$sim" --control-any-address 2>/dev/null
[ $? -eq 2 ] || fail "--control-any-address without --control was taken"
"$sim" --help | grep -q "loopback address.*unless --control-any-address" || fail "--help does not say --control binds to loopback"

mkdir -p "$work/pair"
head -c 5000 /dev/urandom >"$work/pair/guest.img"
# One start-up fault, which a reset brings back.
"$sim" --x "$X" --y "$Y" --dir "$work/pair" --quiet --control "$X:0" --delay getPingResult:1 \
    >"$work/ready" &
pid=$!
# The ready line on standard output names the port the system chose, also
# with --quiet.
ready_port() {
    local i
    for i in $(seq 100); do
        sed -n 's|^tavms-sim ready: .* control http://[0-9.]*:\([0-9]*\)/$|\1|p' "$1" | grep . && return 0
        sleep 0.1
    done
    echo "no ready line in $1" >&2
    return 1
}
port=$(ready_port "$work/ready") || exit 1
api="http://$X:$port"
# A call: METHOD PATH [BODY]; prints the body, and the status on the last line.
call() { curl -s -X "$1" -w '\n%{http_code}' ${3:+-d "$3"} "$api$2"; }
status_of() { call "$@" | tail -n 1; }
body_of() { call "$@" | sed '$d'; }
ctl=("$ctl" --x "$X" --y "$Y")

echo "== every path and method of $(basename "$openapi") is served, and no other method"
python3 - "$openapi" >"$work/routes" <<'PY' || fail "cannot read the OpenAPI file"
import json, sys
methods = {"get", "put", "post", "delete", "patch"}
for path, item in json.load(open(sys.argv[1]))["paths"].items():
    for method in sorted(methods):
        print(("yes" if method in item else "no"), method.upper(), path)
PY
[ "$(grep -c '^yes' "$work/routes")" -gt 0 ] || fail "the OpenAPI file lists no calls"
id=$(body_of POST /faults '{"kind":"delay","delayMs":1,"command":"getPingResult"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
while read -r listed method path; do
    target=${path//\{side\}/y}
    target=${target//\{id\}/$id}
    answer=$(call "$method" "$target")
    status=$(tail -n 1 <<<"$answer")
    if [ "$listed" = yes ]; then
        [ "$status" != 405 ] && ! grep -q "no such path" <<<"$answer" ||
            fail "$method $path is in the OpenAPI file but not served: $answer"
    else
        [ "$status" = 405 ] || grep -q "no such path" <<<"$answer" ||
            fail "$method $path is served ($status) but not in the OpenAPI file"
    fi
done <"$work/routes"
status_of GET /undocumented | grep -qx 404 || fail "an unknown path is not 404"
call POST /reset >/dev/null

echo "== requests over the limits or malformed: a status and a JSON body, never a silent close"
head -c 2000000 /dev/zero >"$work/big"
printf 'X-Big: %s\r\n' "$(head -c 1000000 /dev/zero | tr '\0' a)" >"$work/big-header"
long=$(head -c 8192 /dev/zero | tr '\0' a)
while read -r want args; do
    eval "set -- $args"
    answer=$(curl -s -m 20 -w '\n%{http_code}' "$@")
    [ "$(tail -n 1 <<<"$answer")" = "$want" ] && grep -q '^{"error":' <<<"$answer" ||
        fail "curl $args: $answer"
done <<CASES
413 -X POST --data-binary @$work/big $api/reset
413 -X POST -H 'Content-Length: 1000000000000' -d x $api/reset
400 -X POST -H 'Content-Length: -5' $api/reset
414 $api/state?$long
431 -H @$work/big-header $api/state
403 -X POST -H 'Origin: http://evil.example.com' -H 'Content-Type: text/plain' $api/reset
403 -H 'Host: evil.example.com:$port' $api/state
CASES
body_of GET /state | grep -q '"journal":' || fail "the server stopped answering after the refusals"
# What no HTTP/1.x client sends: HTTP/0.9, the HTTP/2 preface, bare line feeds.
python3 - "$X" "$port" <<'PY' || fail "raw requests were not answered 400 with a JSON body"
import socket, sys
address, port = sys.argv[1], int(sys.argv[2])
for request in [b"GET /state\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                b"GET /state HTTP/1.1\nHost: %s:%d\n\n" % (address.encode(), port)]:
    with socket.create_connection((address, port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    if not answer.startswith(b"HTTP/1.1 400 ") or b'{"error":' not in answer:
        sys.exit("%r: %r" % (request, answer))
PY
# The Host may be the address or localhost; the page of the API's own
# origin is served. A client that waits for 100 Continue gets it, well
# before its own wait of 30 s would give up (-m 20).
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: localhost:$port" "$api/state")" = 200 ] ||
    fail "Host localhost is refused"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $api" -X POST "$api/reset")" = 200 ] ||
    fail "the API's own origin is refused"
[ "$(curl -s -m 20 --expect100-timeout 30 -o /dev/null -w '%{http_code}' \
    -H 'Expect: 100-continue' -X PUT -d '{"clientWord":1}' "$api/words")" = 200 ] ||
    fail "Expect: 100-continue is not answered"

echo "== failover: X standby, Y active, and every reconnect keeps Y"
"${ctl[@]}" connect | grep -q "side: X" || fail "the first connect did not choose X"
body_of PUT /sides/x '{"status":"0x23"}' | grep -q '"status":35' || fail "X's status word"
body_of PUT /sides/y '{"status":"0x55"}' | grep -q '"status":85' || fail "Y's status word"
for i in 1 2; do
    "${ctl[@]}" connect >"$work/out" && grep -q "side: Y" "$work/out" ||
        fail "connect $i after the failover: $(cat "$work/out")"
done
call POST /reset >/dev/null

echo "== a fault added at run time goes after its count"
status_of POST /faults '{"kind":"fail","command":"getConfig","code":7,"count":2}' | grep -qx 201 ||
    fail "the fault was not added"
results=
for i in 1 2 3; do
    "${ctl[@]}" config get >/dev/null 2>&1
    results+="$? "
done
[ "$results" = "1 1 0 " ] || fail "config get with a fault of count 2: exit statuses $results"
body_of GET /faults | grep -q '"getConfig"' && fail "the fault is still listed"

echo "== the journal counts each command as often as it was called"
call DELETE /journal >/dev/null
"${ctl[@]}" --mode 1/0 config get >/dev/null
"${ctl[@]}" --mode 1/0 groups >/dev/null
"${ctl[@]}" --mode 1/0 groups >/dev/null
counts=$(body_of GET /journal/count)
[ "$counts" = '{"commands":{"getAllGroups":2,"getConfig":1,"login":3},"count":6}' ] ||
    fail "journal counts: $counts"
body_of GET '/journal?command=getAllGroups&side=x' | grep -q '"answer":{"code":0' ||
    fail "the journal has no answer to getAllGroups"

echo "== sides turned refusing and blackholed: the next connects"
# Refusing: X alone is refused, and both sides end on Y. Blackholed: X
# alone accepts and times out, and both sides (connect and reconnect) end
# on Y, whichever side connects first.
for mode in refusing blackholed; do
    call POST /reset >/dev/null
    call PUT /words '{"statusX":"0x23","statusY":"0x55"}' >/dev/null
    call PUT /sides/x "{\"mode\":\"$mode\"}" | grep -q "\"mode\":\"$mode\"" || fail "X $mode"
    "${ctl[@]}" --mode 1/0 --timeouts 1 connect >/dev/null 2>"$work/err" &&
        fail "a connect to X alone succeeded while X was $mode"
    want=$([ "$mode" = refusing ] && echo "refused the connection" || echo TIMEOUT)
    grep -q "$want" "$work/err" || fail "X alone while $mode: $(cat "$work/err")"
done
for command in connect reconnect; do
    "${ctl[@]}" --timeouts 1 $command >"$work/out" 2>&1 && grep -q "side: Y" "$work/out" ||
        fail "a $command to both sides with X blackholed: $(cat "$work/out")"
done
call PUT /sides/x '{"mode":"refusing"}' >/dev/null
"${ctl[@]}" --timeouts 1 connect >"$work/out" 2>&1 && grep -q "side: Y" "$work/out" ||
    fail "a connect to both sides with X refusing: $(cat "$work/out")"
call POST /reset >/dev/null
"${ctl[@]}" --mode 1/0 connect >/dev/null || fail "X does not listen again after the reset"
body_of GET /state | grep -q '"faults":1' || fail "the reset did not bring the start-up fault list back"

stop
echo "== --control-cross-origin serves other origins' pages"
"$sim" --x "$X" --y "$Y" --dir "$work/pair" --quiet --control "$X:0" --control-cross-origin \
    >"$work/ready" &
pid=$!
port=$(ready_port "$work/ready") || exit 1
answer=$(curl -s -i -X POST -H 'Origin: http://evil.example.com' "http://$X:$port/reset")
grep -q "^HTTP/1.1 200" <<<"$answer" && grep -qi "^Access-Control-Allow-Origin: \*" <<<"$answer" ||
    fail "a cross-origin request with --control-cross-origin: $answer"
"$sim" --control-cross-origin 2>/dev/null
[ $? -eq 2 ] || fail "--control-cross-origin without --control was taken"
stop

echo "== the Python example test of docs/simulator.md"
Z=$X; tavmtl_sides 1
TAVMS_SIM=$sim TAVMSCTL=${ctl[0]} TAVMS_X=$X TAVMS_Y=$Y python3 "$example" || fail "the Python example"
X=$Z

end_checks "all passed"
