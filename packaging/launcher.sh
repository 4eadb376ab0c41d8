#!/bin/bash
# Starts the version of the agent that `current` names, and only one that no other user can have
# put there or swap for theirs: `current` names a folder of versions/; the installation's folder,
# each folder down to the program and the program itself belong to this user and are writable by
# no one else, and so is every folder above the installation up to the home folder. What runs is
# the file that was checked: opened once, checked through that descriptor and started from it.
agent_name=quillmarsh-agent

# Started from the desktop entry, standard error reaches no one: the refusal is a notice too.
refuse() {
  echo "$agent_name: not starting $1: $2" >&2
  if command -v notify-send >/dev/null 2>&1; then
    notify-send --app-name=Quillmarsh "Quillmarsh cannot start" "$1: $2" >/dev/null 2>&1
  elif command -v gdbus >/dev/null 2>&1; then
    gdbus call --session --timeout 5 --dest org.freedesktop.Notifications \
      --object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.Notify \
      Quillmarsh 0 "" "Quillmarsh cannot start" "$1: $2" '[]' '{}' -1 >/dev/null 2>&1
  fi
  exit 1
}

# The installation beside this launcher: <prefix>/bin/quillmarsh-agent, <prefix>/share/quillmarsh.
self=$(readlink -f -- "$0") || refuse "$0" "its own path cannot be read"
root=${self%/*/*}/share/quillmarsh

me=$(id -u)
# $1 is this user's own, no link, and no one else may write to it.
owned() {
  [ -L "$1" ] && refuse "$1" "it is a symbolic link"
  st=$(stat -c '%u %a' -- "$1" 2>/dev/null) || refuse "$1" "it does not exist"
  [ "${st% *}" = "$me" ] || refuse "$1" "it belongs to another user"
  [ $((0${st#* } & 022)) -eq 0 ] || refuse "$1" "other users may write to it"
}

# Every folder above the installation up to the home folder is this user's and no one else may
# write to it; above a home it is not in, up to the root, where the system's folders count too.
home=$(readlink -f -- "${HOME:-}" 2>/dev/null) || home=
under_home=0
if [ -n "$home" ] && [ "$home" != / ]; then
  case ${root%/*}/ in
    "$home"/*) under_home=1 ;;
  esac
fi
dir=${root%/*}
while :; do
  st=$(stat -c '%u %a' -- "$dir" 2>/dev/null) || refuse "$dir" "it does not exist"
  [ "${st% *}" = "$me" ] || { [ $under_home = 0 ] && [ "${st% *}" = 0 ]; } ||
    refuse "$dir" "it belongs to another user"
  [ $((0${st#* } & 022)) -eq 0 ] || refuse "$dir" "other users may write to it"
  if [ $under_home = 1 ] && [ "$dir" = "$home" ]; then break; fi
  [ "$dir" = / ] && break
  dir=${dir%/*}
  [ -n "$dir" ] || dir=/
done

link=$(readlink -- "$root/current") || refuse "$root/current" "it is not a link"
version=${link#versions/}
case $link in
  versions/*/* | versions/ | versions/. | versions/..) refuse "$root/current" "it does not name a version" ;;
  versions/*) ;;
  *) refuse "$root/current" "it does not name a version" ;;
esac
agent=$root/versions/$version/bin/$agent_name
for path in "$root" "$root/versions" "$root/versions/$version" "$root/versions/$version/bin" "$agent"; do
  owned "$path"
done
[ -f "$agent" ] && [ -x "$agent" ] || refuse "$agent" "it is not a program"

# The file opened is the one checked from here on, whatever the name comes to mean.
exec 3<"$agent" || refuse "$agent" "it cannot be opened"
st=$(stat -L -c '%u %a %F' /proc/self/fd/3 2>/dev/null) || refuse "$agent" "it cannot be looked at"
[ "${st%% *}" = "$me" ] || refuse "$agent" "it belongs to another user"
mode=${st#* }
mode=${mode%% *}
[ $((0$mode & 022)) -eq 0 ] || refuse "$agent" "other users may write to it"
[ "${st#* * }" = "regular file" ] && [ $((0$mode & 0100)) -ne 0 ] || refuse "$agent" "it is not a program"
exec -a "$agent" /proc/self/fd/3 "$@"
