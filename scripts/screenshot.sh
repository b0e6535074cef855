#!/usr/bin/env bash
# Takes docs/janela.png, the main window under Xvfb with the sample shop and a throwaway cloud,
# docs/historico.png, the history window after a few cycles, one of them failed,
# docs/configuracao.png, the settings dialog, and docs/verificacao.png, the "Verificar
# instalação" window on the same shop (its register row gone, its FTP host unreachable).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# REPOSICAO_SCREENSHOT_BUILD: an existing build folder to take the programs from.
build=${REPOSICAO_SCREENSHOT_BUILD:-$root/build-demo}
if [ -z "${REPOSICAO_SCREENSHOT_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPOSICAO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target captura_tela captura_configuracao captura_verificacao reposicao
work=$(mktemp -d)
chmod 755 "$work" # the cluster runs as postgres when this runs as root
trap 'bash "$root/scripts/cloud-db.sh" stop "$work/cloud"; rm -rf "$work"' EXIT
export REPOSICAO_CLOUD_PASSWORD=${REPOSICAO_CLOUD_PASSWORD:-segredo1}
export REPOSICAO_FTP_PASSWORD=x XDG_STATE_HOME="$work/state"
port=$(bash "$root/scripts/cloud-db.sh" start "$work/cloud")
bash "$root/scripts/make-shop.sh" "$work/shop" --dir /Loja --name "Mercado Exemplo"
# The FTP host is a closed port: a backup the register allows fails to upload.
printf "[Cloud]\nServer=127.0.0.1\nPort=%s\n[Aliases]\nCAIXANORTE=shop/Dados\n[Paths]\nRoot=shop\n[Cycle]\nConnectivity=online\n[FTP]\nHost=127.0.0.1\nPort=9\nConnectTimeout=2\n" "$port" >"$work/r.ini"
psql() { PGPASSWORD=$REPOSICAO_CLOUD_PASSWORD command psql -q -h 127.0.0.1 -p "$port" -U tarvimtec -d zirudevozidoriduv -v ON_ERROR_STOP=1 "$@"; }
# History: two good cycles, then one whose backup does not reach the host.
"$build/app/reposicao" --once --quiet --cycles 2 --config "$work/r.ini"
psql -c "INSERT INTO crm_cadclientes (cpfcnpj, nome) SELECT cnpj, 'Mercado Exemplo Ltda' FROM loja_ctrlatualizacao LIMIT 1;
         INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) SELECT codcliente, true, 'BACKUP/Loja' FROM crm_cadclientes;"
"$build/app/reposicao" --once --quiet --config "$work/r.ini" || true
psql -c "DELETE FROM crm_cadclientesapp"
xvfb-run -a -s "-screen 0 1280x800x24" "$build/tools/captura_verificacao" --config "$work/r.ini" \
  "$root/docs/verificacao.png"
echo "saved docs/verificacao.png"
xvfb-run -a -s "-screen 0 1280x800x24" "$build/tools/captura_tela" --config "$work/r.ini" "$root/docs/janela.png" \
  "$root/docs/historico.png"
echo "saved docs/janela.png and docs/historico.png"
# The dialog as a technician leaves it: the password stored in the credentials file beside the settings.
(umask 077 && printf "[Cloud]\nPassword=%s\n" "$REPOSICAO_CLOUD_PASSWORD" >"$work/credentials.ini")
XDG_CONFIG_HOME="$work/config" env -u REPOSICAO_CLOUD_PASSWORD \
  xvfb-run -a -s "-screen 0 800x600x24" "$build/tools/captura_configuracao" --config "$work/r.ini" "$root/docs/configuracao.png"
echo "saved docs/configuracao.png"
