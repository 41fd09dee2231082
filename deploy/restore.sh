#!/bin/sh
# Restores TIVEL's data directory from a backup archive, the way the panel's
# Backups page tells the administrator to:
#
#   sudo /opt/tivel-247/restore.sh '<archive>' [<data directory>]
#
# It stops the service, runs `tivel restore` as the account that owns the
# data directory (the service's own account), and starts the service again,
# saying each step. It stops at the first step that fails; the service then
# stays stopped, and the script says how to start it. The restore itself
# keeps a copy of the previous database and configuration in the data
# directory (before-restore-<date>) and puts them back if the swap fails.
#
# The service manager is whatever `systemctl` the PATH finds; the program is
# the `bin/tivel` beside this script.
set -u

service=tivel
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
program=$here/bin/tivel

say() { printf '%s\n' "$*"; }
fail() {
	printf 'ERROR: %s\n' "$*" >&2
	exit 1
}
stopped_fail() {
	printf 'ERROR: %s\n' "$1" >&2
	printf 'El servicio %s sigue detenido. Para iniciarlo: systemctl start %s\n' "$service" "$service" >&2
	exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
	printf 'Uso: %s <archivo de backup> [<directorio de datos>]\n' "$0" >&2
	exit 2
fi
archive=$1
data=${2:-/var/lib/tivel-247}

case $archive in
/*) ;;
*) archive=$(pwd)/$archive ;;
esac
[ -f "$archive" ] || fail "no existe el archivo de backup $archive"
[ -d "$data" ] || fail "no existe el directorio de datos $data"
[ -x "$program" ] || fail "no se encuentra el programa $program"
[ "$(id -u)" -eq 0 ] || fail "ejecute como root (sudo)"

# The restore must run as the account the service runs as, or the restored
# files would belong to root and the service could not open them: that is
# the data directory's owner.
owner=$(stat -c %u "$data") || fail "no se puede leer el propietario de $data"
group=$(stat -c %g "$data") || fail "no se puede leer el grupo de $data"
as_owner() { setpriv --reuid="$owner" --regid="$group" --clear-groups -- "$@"; }
as_owner test -r "$archive" ||
	fail "la cuenta del servicio no puede leer $archive; cópielo a $data/backups y vuelva a intentarlo"

say "1/3 Deteniendo el servicio $service…"
systemctl stop "$service" || fail "no se pudo detener el servicio $service; no se ha restaurado nada"

say "2/3 Restaurando $archive en $data…"
if ! as_owner "$program" -data "$data" -archive "$archive" restore; then
	stopped_fail "la restauración falló; los datos quedan como estaban antes de ella"
fi

say "3/3 Iniciando el servicio $service…"
systemctl start "$service" || stopped_fail "no se pudo iniciar el servicio (vea journalctl -u $service)"

say "Restauración completada. Las sesiones se cerraron: vuelva a iniciar sesión en el panel."
