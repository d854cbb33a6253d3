# Sourced by the WebKit scripts. end_group_then_remove <group> <folder>...: ends the process group
# a script started with setsid, then removes its folders once every process of the group is gone.
# The application still writes its log while it shuts down, after the group's leader has exited.
end_group_then_remove() {
  local group=$1
  shift
  if [[ -n $group ]]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 -- "-$group" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  rm -rf "$@"
}
