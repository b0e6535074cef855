#!/usr/bin/env bash
# Takes docs/janela.png: the main window under Xvfb, with the sample shop and a throwaway cloud.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPOSICAO_TESTS=OFF >/dev/null
cmake --build "$build" --target captura_tela
work=$(mktemp -d)
chmod 755 "$work" # the cluster runs as postgres when this runs as root
trap 'bash "$root/scripts/cloud-db.sh" stop "$work/cloud"; rm -rf "$work"' EXIT
export REPOSICAO_CLOUD_PASSWORD=${REPOSICAO_CLOUD_PASSWORD:-segredo1}
port=$(bash "$root/scripts/cloud-db.sh" start "$work/cloud")
bash "$root/scripts/make-shop.sh" "$work/shop" --dir /Loja --name "Mercado Exemplo"
printf "[Cloud]\nServer=127.0.0.1\nPort=%s\n[Aliases]\nCAIXANORTE=shop/Dados\n[Paths]\nRoot=shop\n[Cycle]\nConnectivity=online\n" "$port" >"$work/r.ini"
xvfb-run -a -s "-screen 0 800x600x24" "$build/tools/captura_tela" --config "$work/r.ini" "$root/docs/janela.png"
echo "saved docs/janela.png"
