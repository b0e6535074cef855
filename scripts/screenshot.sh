#!/usr/bin/env bash
# Takes docs/janela.png and docs/configuracao.png: the main window and the settings dialog under
# Xvfb, with the sample shop and a throwaway cloud.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPOSICAO_TESTS=OFF >/dev/null
cmake --build "$build" --target captura_tela captura_configuracao
work=$(mktemp -d)
chmod 755 "$work" # the cluster runs as postgres when this runs as root
trap 'bash "$root/scripts/cloud-db.sh" stop "$work/cloud"; rm -rf "$work"' EXIT
export REPOSICAO_CLOUD_PASSWORD=${REPOSICAO_CLOUD_PASSWORD:-segredo1}
port=$(bash "$root/scripts/cloud-db.sh" start "$work/cloud")
bash "$root/scripts/make-shop.sh" "$work/shop" --dir /Loja --name "Mercado Exemplo"
printf "[Cloud]\nServer=127.0.0.1\nPort=%s\n[Aliases]\nCAIXANORTE=shop/Dados\n[Paths]\nRoot=shop\n[Cycle]\nConnectivity=online\n" "$port" >"$work/r.ini"
xvfb-run -a -s "-screen 0 800x600x24" "$build/tools/captura_tela" --config "$work/r.ini" "$root/docs/janela.png"
echo "saved docs/janela.png"
# The dialog as a technician leaves it: the password stored in the credentials file beside the settings.
(umask 077 && printf "[Cloud]\nPassword=%s\n" "$REPOSICAO_CLOUD_PASSWORD" >"$work/credentials.ini")
XDG_CONFIG_HOME="$work/config" env -u REPOSICAO_CLOUD_PASSWORD \
  xvfb-run -a -s "-screen 0 800x600x24" "$build/tools/captura_configuracao" --config "$work/r.ini" "$root/docs/configuracao.png"
echo "saved docs/configuracao.png"
