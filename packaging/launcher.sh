#!/bin/sh
# Starts the version of the agent that `current` names, and only one that no other user can have
# put there: `current` names a folder of versions/, and the installation's folder, each folder
# down to the program and the program itself belong to this user and are writable by no one else.
agent_name=quillmarsh-agent

refuse() {
  echo "$agent_name: not starting $1: $2" >&2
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
exec "$agent" "$@"
