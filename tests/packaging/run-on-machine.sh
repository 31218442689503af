#!/usr/bin/env bash
# run-on-machine.sh ARCH COMMAND...: runs COMMAND where this machine can run ARCH's
# programs; elsewhere says so and exits 77, which CTest counts as skipped.
set -u
arch=$1; shift
source "$(dirname "$(readlink -f "$0")")/../harness/machine.sh"
case " $(machine_arches) " in
  *" $arch "*) exec "$@" ;;
esac
echo "skipped: this machine cannot run $arch programs (no IA-32 support in its kernel);" \
     "the $arch package is built and its tables are checked, but not installed here"
exit 77
