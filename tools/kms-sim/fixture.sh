#!/bin/sh
# The one launcher of kms-sim: the CTest fixtures, the C++ test fixture and the demo.
#   fixture.sh run KMS_SIM SEED DIR [PORT]  runs it in the foreground with its state in DIR, on
#                                           PORT (default: any free one): the first line on
#                                           standard output is "URL CA-FILE"
#   fixture.sh start KMS_SIM SEED ENVFILE   starts it in the background, writes ENVFILE
#   fixture.sh stop ENVFILE                 stops the instance that ENVFILE names
# ENVFILE (shell syntax) holds KMS_SIM_URL, KMS_SIM_CA, KMS_SIM_PID and KMS_SIM_DIR. The
# service's log is DIR/kms-sim.log.
set -eu

case "${1:-}" in
run)
    sim=$2 seed=$3 dir=$4 port=${5:-0}
    mkdir -p "$dir"
    # The service writes its CA material next to its state file: keep it out of the sources.
    [ "$seed" -ef "$dir/state.json" ] || cp "$seed" "$dir/state.json"
    exec "$sim" --state "$dir/state.json" --port "$port" 2>>"$dir/kms-sim.log" </dev/null
    ;;
start)
    sim=$2 seed=$3 env=$4
    dir=${env%.env}
    rm -rf "$dir" && mkdir -p "$dir"
    # setsid and plain files, so that CTest does not wait for the background process.
    setsid /bin/sh "$0" run "$sim" "$seed" "$dir" >"$dir/stdout" </dev/null &
    pid=$!
    i=0
    while [ ! -s "$dir/stdout" ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            cat "$dir/kms-sim.log" >&2
            echo "kms-sim did not start" >&2
            exit 1
        fi
        i=$((i + 1))
        if [ "$i" -gt 2400 ]; then
            kill "$pid"
            echo "kms-sim did not answer within 240 seconds" >&2
            exit 1
        fi
        sleep 0.1
    done
    read -r url ca <"$dir/stdout"
    printf 'KMS_SIM_URL=%s\nKMS_SIM_CA=%s\nKMS_SIM_PID=%s\nKMS_SIM_DIR=%s\n' \
        "$url" "$ca" "$pid" "$dir" >"$env.tmp"
    mv "$env.tmp" "$env"
    echo "kms-sim $pid at $url (CA $ca)"
    ;;
stop)
    env=$2
    [ -f "$env" ] || exit 0
    pid=$(sed -n 's/^KMS_SIM_PID=//p' "$env")
    rm -f "$env"
    [ -n "$pid" ] || exit 0
    kill -TERM "$pid" 2>/dev/null || exit 0
    i=0
    while kill -0 "$pid" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt 100 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
    ;;
*)
    echo "usage: fixture.sh run KMS_SIM SEED DIR | start KMS_SIM SEED ENVFILE | stop ENVFILE" >&2
    exit 64
    ;;
esac
