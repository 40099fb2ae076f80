# Sourced by bench/tun_run and bench/udp_run: the two namespaces joined by a veth link, "client"
# (load generators and the VPN client) and "server" (targets, the nodes, the OpenVPN server), the
# test keys, and starting and stopping tessel, the nodes and OpenVPN. The targets sit on
# 203.0.113.1, on the server's loopback, which the client reaches by its default route over the
# link; a VPN that takes the default route (or the target network) carries them.
#
# The sourcing script sets `prog` (its name in messages), `root`, `build_dir`, `bin_dir`,
# `out_dir` and `tun_mtu` first, then calls tun_setup_namespaces and tun_make_keys.

# tun_build TARGET...: configures the Release tree when it is not there yet and builds TARGETs.
tun_build() {
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        CCACHE_SLOPPINESS=pch_defines,time_macros cmake --preset release -B "$build_dir" \
            -DBRENLOW_BIN_DIR="$bin_dir" -DBRENLOW_APP=OFF >"$build_dir.configure.log" 2>&1 ||
            { cat "$build_dir.configure.log" >&2; exit 1; }
    fi
    cmake --build "$build_dir" --target "$@" >/dev/null ||
        { echo "$prog: build failed" >&2; exit 1; }
}

# tun_need_tools TOOL...: fails the run unless each is on PATH.
tun_need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$prog: $tool not found (scripts/install-deps)" >&2; exit 1; }
    done
}

# tun_need_programs PROG...: fails the run unless each of ours is in bin_dir.
tun_need_programs() {
    local p
    for p in "$@"; do
        [[ -x $bin_dir/$p ]] || { echo "$prog: no $bin_dir/$p" >&2; exit 1; }
    done
}

work=$(mktemp -d /tmp/brl-tun.XXXXXX)
tag=tun$$
ns_client=brl-$tag-client
ns_server=brl-$tag-server
namespaces=()
pids=()
# tessel writes the resolver of the namespace's own file; the host's must come out untouched.
host_resolv_before=$(cat /etc/resolv.conf 2>/dev/null || true)

# Stops one process: `sig` first, KILL when it is still there after 5 s.
stop_pid() {
    local pid=$1 sig=${2:-TERM}
    kill -"$sig" "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local kept=() p
    for p in "${pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
    pids=("${kept[@]}")
}

tun_cleanup() {
    trap - EXIT INT TERM
    local pid ns left
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for ns in "${namespaces[@]}"; do
        # Whatever still runs in the namespace was started by this run.
        left=$(ip netns pids "$ns" 2>/dev/null || true)
        [[ -n $left ]] && kill -KILL $left 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$work"
    if [[ $(cat /etc/resolv.conf 2>/dev/null || true) != "$host_resolv_before" ]]; then
        echo "$prog: the host's /etc/resolv.conf changed during the run" >&2
        exit 1
    fi
}
trap tun_cleanup EXIT
trap 'echo "$prog: interrupted" >&2; exit 130' INT TERM

in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

# Starts a program inside a namespace in the background; its pid lands in `started`.
start_in() {
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" "$@" >"$log" 2>&1 &
    started=$!
    pids+=("$started")
}

# wait_tcp NS IP PORT PID WHAT: until something accepts on IP:PORT inside NS.
wait_tcp() {
    local ns=$1 ip=$2 port=$3 pid=$4 what=$5
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        in_ns "$ns" bash -c "exec 3<>/dev/tcp/$ip/$port" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$prog: $what does not listen on $ip:$port" >&2
    return 1
}

# Runs a measurement in the background and waits for it, so that a signal reaches the trap at
# once rather than after the measurement.
run_wait() {
    "$@" &
    local pid=$! rc=0
    pids+=("$pid")
    wait "$pid" || rc=$?
    local kept=() p
    for p in "${pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
    pids=("${kept[@]}")
    return $rc
}

wait_for_line() {
    local file=$1 pattern=$2 pid=$3 limit=${4:-200}
    for _ in $(seq "$limit"); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

clk_tck=$(getconf CLK_TCK)
cpu_ticks() { { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null || echo; } | awk '{print $12 + $13}'; }

# ------------------------------------------------------------------ namespaces and keys

target=203.0.113.1

tun_setup_namespaces() {
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    local ns
    for ns in "$ns_client" "$ns_server"; do
        ip netns add "$ns"
        namespaces+=("$ns")
        ip -n "$ns" link set lo up
        in_ns "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 60999"
        # `ip netns exec` mounts these over /etc/hosts and /etc/resolv.conf, so a resolver that a
        # VPN sets lands in the namespace's own file.
        mkdir -p "/etc/netns/$ns"
    done
    printf '127.0.0.1 localhost\n198.51.100.2 node.bench\n' >"/etc/netns/$ns_client/hosts"
    printf 'nameserver 198.51.100.2\n' >"/etc/netns/$ns_client/resolv.conf"
    printf '127.0.0.1 localhost node.bench\n' >"/etc/netns/$ns_server/hosts"
    printf 'nameserver 127.0.0.1\n' >"/etc/netns/$ns_server/resolv.conf"

    # eth0 on both sides: the client's only interface is its physical one.
    ip link add tmp-$tag-c netns "$ns_client" type veth peer name tmp-$tag-s netns "$ns_server"
    ip -n "$ns_client" link set tmp-$tag-c name eth0
    ip -n "$ns_server" link set tmp-$tag-s name eth0
    ip -n "$ns_client" addr add 198.51.100.1/24 dev eth0
    ip -n "$ns_server" addr add 198.51.100.2/24 dev eth0
    ip -n "$ns_client" link set eth0 up
    ip -n "$ns_server" link set eth0 up
    ip -n "$ns_client" route add default via 198.51.100.2 dev eth0
    ip -n "$ns_server" addr add "$target/32" dev lo
}

# A test CA made for this run: one leaf for the nodes, one server and one client for OpenVPN.
pki=$work/pki
tun_leaf() {
    local name=$1 cn=$2 eku=$3 san=${4:-}
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$cn" \
        -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
    {
        echo 'basicConstraints=critical,CA:FALSE'
        echo 'keyUsage=critical,digitalSignature,keyAgreement'
        echo "extendedKeyUsage=$eku"
        [[ -z $san ]] || echo "subjectAltName=$san"
    } >"$pki/$name.ext"
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
        -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
}

tun_make_keys() {
    mkdir -p "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=brenlow-bench-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
    tun_leaf node node.bench serverAuth DNS:node.bench,IP:198.51.100.2
    tun_leaf vpn-server vpn-server.bench serverAuth
    tun_leaf vpn-client vpn-client.bench clientAuth
    psk=$(openssl rand -hex 32)
    aead_key=$(openssl rand -hex 32)
}

# ------------------------------------------------------------------ tunnels

node_pid=
# Worker threads of each test node. With 4 the ovra2 node's threads ran at 99 % each in the TLS
# connection-rate row and held the row back; with more than 8 the node takes the CPUs tessel needs.
node_threads=${node_threads:-8}
vpn_pid=      # the client-side process whose CPU is read; empty for the baseline
unavailable=

# start_node CARRIER [NODE-OPTION...]: the ovra2 node on 198.51.100.2:9001.
start_node() {
    local carrier=$1
    shift
    start_in "$ns_server" "$out_dir/logs/node-$carrier.log" "$bin_dir/ovra2_node" --edge-psk "$psk" --password pw \
        --threads "$node_threads" --cert "$pki/node.pem" --key "$pki/node.key" --listen "$carrier://198.51.100.2:9001" "$@"
    node_pid=$started
    wait_for_line "$out_dir/logs/node-$carrier.log" '^READY' "$node_pid" ||
        { echo "$prog: the ovra2 node did not start:" >&2; cat "$out_dir/logs/node-$carrier.log" >&2; return 1; }
}

# The AnyTLS node on 198.51.100.2:9001.
start_anytls_node() {
    local log=$out_dir/logs/node-anytls.log
    start_in "$ns_server" "$log" "$bin_dir/anytls_node" --password pw --threads "$node_threads" \
        --cert "$pki/node.pem" --key "$pki/node.key" --listen 198.51.100.2:9001 "$@"
    node_pid=$started
    wait_for_line "$log" '^LISTEN' "$node_pid" ||
        { echo "$prog: the AnyTLS node did not start:" >&2; cat "$log" >&2; return 1; }
}

# The Morph node on 198.51.100.2:9001, with a static key pair made for this run.
start_morph_node() {
    local log=$out_dir/logs/node-morph.log keys
    read -r -a keys < <("$bin_dir/proxy_bench" keygen)
    morph_pub=${keys[1]}
    start_in "$ns_server" "$log" "$bin_dir/morph_node" --static-key "${keys[0]}" --threads "$node_threads" \
        --cert "$pki/node.pem" --key "$pki/node.key" --listen 198.51.100.2:9001 "$@"
    node_pid=$started
    wait_for_line "$log" 'listening on' "$node_pid" ||
        { echo "$prog: the Morph node did not start:" >&2; cat "$log" >&2; return 1; }
}

ovra2_members() {
    printf '"type":"ovra_v2","server":"198.51.100.2","server_port":9001,"password":"pw","ovra_v2_edge_psk":"%s","ovra_v2_carrier_sni":"node.bench"' "$psk"
}

anytls_members() {
    printf '"type":"anytls","server":"198.51.100.2","server_port":9001,"password":"pw","sni":"node.bench"'
}

morph_members() {
    printf '"type":"morph","server":"198.51.100.2","server_port":9001,"sni":"node.bench","morph_static_pub":"%s"' "$morph_pub"
}

# tessel_tun_config FILE NODE-JSON-MEMBERS EXTRA-JSON-MEMBERS
tessel_tun_config() {
    printf '{"mode":"tun",%s,"tun_mtu":%d,"proxy_port":17890,"socks_port":17891,"domestic_dns":"198.51.100.2","fakeip_state_path":"%s",%s}\n' \
        "$2" "$tun_mtu" "$(dirname "$1")/fakeip.json" "$3" >"$1"
}

# tessel_config FILE EXTRA-JSON-MEMBERS: an ovra2 node.
tessel_config() {
    tessel_tun_config "$1" "$(ovra2_members)" "$2"
}

# Starts tessel in TUN mode; ready once its adapter holds 172.19.0.1 and the split default
# routes point at it. Otherwise sets `unavailable` to tessel's reason. Its state folder and
# resolver file stay inside this run: the resolver is written to the namespace's resolv.conf
# (mounted by `ip netns exec`), never handed to a resolver service that the host shares.
start_tessel() {
    local config=$1 log=$out_dir/logs/tessel-$2.log
    mkdir -p "$(dirname "$config")/state"
    start_in "$ns_client" "$log" env -C "$(dirname "$config")" BRENLOW_EXTRA_CA="$pki/ca.pem" \
        BRENLOW_STATE_DIR="$(dirname "$config")/state" BRENLOW_RESOLVER=resolv.conf \
        BRENLOW_DOMESTIC_DNS=198.51.100.2:53 "$bin_dir/tessel" -config "$config"
    vpn_pid=$started
    for _ in $(seq 150); do
        if ip -n "$ns_client" -4 addr show dev Ovra 2>/dev/null | grep -q 'inet 172\.19\.0\.1/' &&
            ip -n "$ns_client" route show 0.0.0.0/1 | grep -q 'dev Ovra' &&
            ip -n "$ns_client" route show 128.0.0.0/1 | grep -q 'dev Ovra'; then
            return 0
        fi
        grep -q 'TUN engine:' "$log" 2>/dev/null && break
        kill -0 "$vpn_pid" 2>/dev/null || break
        sleep 0.1
    done
    unavailable=$(grep -m1 -o 'TUN engine:.*' "$log" 2>/dev/null ||
        grep -m1 -E 'ERROR|error' "$log" 2>/dev/null || tail -n1 "$log" 2>/dev/null || true)
    [[ -n $unavailable ]] || unavailable="no Ovra adapter with 172.19.0.1 and split default routes within 15 s"
    kill -0 "$vpn_pid" 2>/dev/null || unavailable="tessel exited: $unavailable"
    return 1
}

start_openvpn() {
    local conf=$work/openvpn
    mkdir -p "$conf"
    # disable-dco: the data path stays in the process, as in the OpenVPN a user installs. With
    # the kernel's default 208 KiB its UDP receive buffer overflows at speed and TCP backs off,
    # so both ends ask for 4 MiB, as tuning guides have it (within net.core.rmem_max here).
    cat >"$conf/server.conf" <<EOF
dev ovpn-s
dev-type tun
proto udp
local 198.51.100.2
port 1194
topology subnet
server 192.0.2.0 255.255.255.0
push "route 203.0.113.0 255.255.255.0"
ca $pki/ca.pem
cert $pki/vpn-server.pem
key $pki/vpn-server.key
dh none
data-ciphers AES-256-GCM
cipher AES-256-GCM
disable-dco
sndbuf 4194304
rcvbuf 4194304
push "sndbuf 4194304"
push "rcvbuf 4194304"
keepalive 10 60
verb 3
EOF
    cat >"$conf/client.conf" <<EOF
client
dev ovpn-c
dev-type tun
proto udp
remote 198.51.100.2 1194
nobind
ca $pki/ca.pem
cert $pki/vpn-client.pem
key $pki/vpn-client.key
remote-cert-tls server
verify-x509-name vpn-server.bench name
data-ciphers AES-256-GCM
cipher AES-256-GCM
disable-dco
sndbuf 4194304
rcvbuf 4194304
verb 3
EOF
    start_in "$ns_server" "$out_dir/logs/openvpn-server.log" openvpn --config "$conf/server.conf"
    node_pid=$started
    wait_for_line "$out_dir/logs/openvpn-server.log" 'Initialization Sequence Completed' "$node_pid" ||
        { unavailable="the OpenVPN server did not start: $(tail -n1 "$out_dir/logs/openvpn-server.log")"; return 1; }
    start_in "$ns_client" "$out_dir/logs/openvpn-client.log" openvpn --config "$conf/client.conf"
    vpn_pid=$started
    wait_for_line "$out_dir/logs/openvpn-client.log" 'Initialization Sequence Completed' "$vpn_pid" 300 ||
        { unavailable="the OpenVPN client did not connect: $(tail -n1 "$out_dir/logs/openvpn-client.log")"; return 1; }
    ip -n "$ns_client" route show 203.0.113.0/24 | grep -q 'dev ovpn-c' ||
        { unavailable="OpenVPN pushed no route to 203.0.113.0/24"; return 1; }
}

row_down() {
    # tessel takes its routes and resolver back on Ctrl+C.
    [[ -z $vpn_pid ]] || stop_pid "$vpn_pid" INT
    [[ -z $node_pid ]] || stop_pid "$node_pid"
    vpn_pid= node_pid=
}
