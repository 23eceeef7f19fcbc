#!/usr/bin/env bash
# End-to-end test: the dashboard's side files come only from where another
# account cannot have put them. `corvanta run` (root) runs twice while a
# second ordinary account plants a version.json saying 99.0.0 (so that every
# real upgrade would seem old), a theme and its own failover settings:
#
#   1. beside the configuration, in a sticky folder anyone may add to (the
#      configuration itself is root's, so the service starts): nothing
#      planted is read, the log names each file and what to do, and the
#      service's own version.json replaces the planted one;
#   2. in the working folder, which that account owns, and in the folder
#      above the configuration's: nothing of it is read, nor changed.
#
# Each time the service starts, answers the built-in theme and failover
# settings, and its update check compares with the real version (1.6.1).
#
# Both namespaces, every process started here, the second account and every
# file are removed on every exit path. Root only.
# Usage: side_files_test.sh <corvanta binary>
set -euo pipefail

ENGINE_BIN=$1
source "$(dirname "$0")/netns_lib.sh"
netns_begin
make_second_user

API=http://127.0.0.1:9090
# No update server: the check then answers from the built-in values and
# the running version.
ENGINE_ENV="CORVANTA_UPDATE_URL=http://127.0.0.1:9/update_manifest.json"
api() { inhost timeout 20 curl -sS --max-time 15 "$@" || true; }

# plant <folder>: the second account's side files in <folder>.
plant() {
    as_second sh -c "
        printf '%s' '{\"version\":\"99.0.0\",\"updated_at\":\"x\"}' >'$1/version.json'
        printf '%s' '{\"theme\":\"dark\"}' >'$1/theme.json'
        printf '%s' '{\"enabled\":false,\"auto_ping\":false,\"check_interval_secs\":5,\"strategy\":\"priority_order\",\"timeout_ms\":1}' \
            >'$1/failover_settings.json'"
}

# served_as_built_in <what>: the API's answers take nothing planted.
served_as_built_in() {
    wait_for 60 inhost curl -sf "$API/api/status"
    local info theme settings update
    info=$(api "$API/api/system/info")
    theme=$(api "$API/api/system/theme")
    settings=$(api "$API/api/failover/settings")
    update=$(api "$API/api/system/check_update")
    check "$1: the running version is the real one ($info)" eval '[[ $info == *"\"version\":\"1.6.1\""* ]]'
    check "$1: the update check compares with it ($update)" \
        eval '[[ $update == *"\"current_version\":\"1.6.1\""* && $update != *99.0.0* ]]'
    check "$1: the theme is the built-in one ($theme)" eval '[[ $theme == "{\"theme\":\"system\"}" ]]'
    check "$1: the failover settings are the built-in ones ($settings)" \
        eval '[[ $settings == "{\"enabled\":true,\"auto_ping\":true,\"check_interval_secs\":15,\"strategy\":\"lowest_latency\",\"timeout_ms\":2000}" ]]'
}

config() {
    config_head
    echo "rules: []"
}

# ---- 1. beside the configuration, in a sticky folder
SHARED=$WORK/shared
mkdir "$SHARED" && chmod 1777 "$SHARED"
config >"$SHARED/config.yaml"
plant "$SHARED"
ENGINE_DIR=$SHARED ENGINE_CONFIG=$SHARED/config.yaml start_engine
served_as_built_in "planted beside the configuration"
for name in version.json theme.json failover_settings.json; do
    check "the log names $name and what to do" \
        grep -q "附属文件 $SHARED/$name 可能出自其他账户: 文件属于不受信任的账户 $SECOND_USER。已忽略其内容并改用内置值，请执行 删除它" \
        "$WORK/engine.log"
done
check "the service's own version.json replaced the planted one" \
    eval '[[ $(stat -c %U "$SHARED/version.json") == root ]] && grep -q "\"1.6.1\"" "$SHARED/version.json"'
check "SIGINT stops the service" stop_engine INT

# ---- 2. in the working folder the second account owns, and above the configuration
UP=$WORK/up
mkdir "$UP" && chmod 1777 "$UP"
mkdir -m 755 "$UP/conf"
config >"$UP/conf/config.yaml"
MINE=$WORK/mine
mkdir "$MINE" && chown "$SECOND_USER:" "$MINE"
plant "$MINE"
plant "$UP"
cp "$UP/version.json" "$WORK/parent.before"
ENGINE_DIR=$MINE ENGINE_CONFIG=$UP/conf/config.yaml start_engine
served_as_built_in "planted in the working folder and above the configuration"
check "the folder above keeps its version.json" cmp -s "$UP/version.json" "$WORK/parent.before"
check "the version is recorded beside the configuration" grep -q '"1.6.1"' "$UP/conf/version.json"
check "SIGINT stops the service" stop_engine INT

netns_end
