#!/bin/sh
# Installs the VPN bridge and its command-line tool for the tunnel tests without ever letting the
# bridge run with its factory settings (which send keep-alive packets to an outside host).
#
# 1. The directories the bridge needs exist.
# 2. Its configuration file is seeded with keep-alive off before it can first start.
# 3. The packages are installed while a policy forbids starting services.
# 4. No bridge is left running afterwards.
set -eu

CONFIG=/var/lib/softether/vpn_bridge.config
mkdir -p /run/softether /var/lib/softether /var/log/softether

if [ ! -s "$CONFIG" ] || ! grep -q 'bool UseKeepConnect false' "$CONFIG"; then
  if [ -s "$CONFIG" ]; then
    # An existing file without the setting: keep it aside and start from the seed.
    mv -f "$CONFIG" "$CONFIG.bad"
  fi
  printf '%s\n' \
    'declare root' \
    '{' \
    '	declare ServerConfiguration' \
    '	{' \
    '		bool UseKeepConnect false' \
    '	}' \
    '}' > "$CONFIG"
fi

if ! command -v vpnbridge >/dev/null 2>&1 || ! command -v vpncmd >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d
  own_policy=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=yes
  fi
  apt-get update -qq -o DPkg::Lock::Timeout=300
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 softether-vpnbridge softether-vpncmd
  if [ "$own_policy" = yes ]; then rm -f "$policy"; fi
fi

# Whatever started the bridge during the install is stopped again.
# (An ended bridge process can linger as a zombie for a moment: wait for the real state.)
running() { ps -C vpnbridge -o stat= 2>/dev/null | grep -qv '^Z'; }
if running; then
  timeout 30 vpnbridge stop >/dev/null 2>&1 || true
  for _ in $(seq 1 30); do
    running || break
    sleep 0.5
  done
fi
