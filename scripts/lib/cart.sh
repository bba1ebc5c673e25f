# Shared by scripts/run, scripts/idle-load and scripts/soak (sourced, not run): starting the
# cart's main job (the simulated motor box, rollhub, the vision service) in a program folder
# of its own, and reading what its processes cost from /proc. Expects the repository root as
# the working directory and `set -euo pipefail` in the caller.

# The programs refuse a configuration file that every user can write: whatever mask the
# caller has, nothing the scripts make (run folders and their copies, build trees) is so.
umask "$(printf '%04o' $(($(umask) | 0002)))"

cart_build=build/release
# How every script configures build/release (scripts/test, scripts/bench and the builds
# below): the same options from each, so that one script's configure never changes the
# flags another's build compiled with (which would rebuild the whole tree).
cart_release_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=OFF -DWERROR=ON -DBUILD_BENCHMARKS=ON)
# The programs of the cart's main job. vision-worker is the workers' launcher; building it
# builds each worker kind's own program too (the kinds are its build dependencies).
cart_programs=(rollhub carrum-sim vision-host vision-worker)

# The first lines of comment of the calling script (after #!), up to its `set -`: its usage.
cart_usage() { sed -n '2,/^set -/{/^#/s/^# \{0,1\}//p}' "$0"; }

# Runs a command while holding the lock of build tree $1 ($1/.lock): two scripts building
# the same tree at the same moment would otherwise run two ninjas on it, which fails
# ("ninja: error: failed recompaction"). The second waits until the first has finished.
cart_locked() {
  local tree=$1
  shift
  mkdir -p "$tree"
  (
    exec 9>"$tree/.lock"
    if ! flock -n 9; then
      echo "$(basename "$0"): waiting for another build of $tree to finish" >&2
      flock 9
    fi
    "$@"
  )
}

# The parallel jobs of a build: CART_JOBS, else one per CPU. One compiler of these sources
# takes up to about 1 GiB (more under the sanitizers): never more than the free memory
# holds, or the kernel kills them mid-build.
cart_jobs() {
  local jobs=${CART_JOBS:-$(nproc)} avail_gib
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): CART_JOBS is a whole number above 0, not '$jobs'" >&2
    return 2
  fi
  avail_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
  [ "$avail_gib" -ge 2 ] || avail_gib=2
  [ "$jobs" -le "$avail_gib" ] || jobs=$avail_gib
  echo "$jobs"
}

# Installs what is missing and builds the programs named (the cart's main job when none
# are) in build/release, with cart_jobs parallel jobs. The rest of the tree (tests,
# benchmarks) is left to scripts/test. A configured build is only built (it configures
# itself again when a CMakeLists changes), so tests running from the same build see no
# files rewritten under them.
cart_setup_and_build() {
  local jobs
  jobs=$(cart_jobs)
  scripts/setup
  cart_locked "$cart_build" cart_configure_and_build "$jobs" "$@"
}
cart_configure_and_build() {
  local jobs=$1
  shift
  [ "$#" -gt 0 ] || set -- "${cart_programs[@]}"
  echo "building (the first time takes several minutes)"
  [ -f "$cart_build/build.ninja" ] || cmake -S . -B "$cart_build" -G Ninja "${cart_release_options[@]}" >/dev/null
  cmake --build "$cart_build" -j "$jobs" --target "$@"
}

# Every run folder of a user lives under that user's parent folder; a new run removes all
# but the newest few there, never one whose run is still alive (cart_run_lives), and never
# another user's.
cart_user=$(id -un 2>/dev/null || id -u)
cart_runs=${TMPDIR:-/tmp}/followcart-runs-$cart_user
cart_keep_runs=${CART_KEEP_RUNS:-5}
# Refused before anything starts: the prune below counts with it.
if ! [[ $cart_keep_runs =~ ^(0|[1-9][0-9]{0,5})$ ]]; then
  echo "$(basename "$0"): CART_KEEP_RUNS is a whole number of run folders to keep, not '$cart_keep_runs'" >&2
  exit 2
fi

# The fields of /proc/PID/stat of process $1 after its command name (which may hold blanks),
# into the array cart_stat: [0] the state, [1] the parent, [19] the start time (clock ticks
# after boot). False when the process is gone. Read without a fork: the helper subshells'
# loops call it every turn.
cart_read_stat() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  # shellcheck disable=SC2206
  cart_stat=(${line##*) })
}

# The start time of process $1 (clock ticks after boot; empty when it is gone): with its pid,
# it names one process, whatever later takes the same pid.
cart_start_time() {
  cart_read_stat "$1" || return 0
  echo "${cart_stat[19]}"
}

# Adds program $2 (pid $1) to its run folder's list, DIR/programs.pid ("PID START NAME" a line).
cart_record_program() {
  echo "$1 $(cart_start_time "$1") $2" >>"$dir/programs.pid"
}

# True while anything of the run in folder $1 lives: the script its run.pid names, a program
# of its programs.pid (the same process: its start time too), or a process working in it (the
# vision's workers; $2 lists the working folders of all processes under the runs' parent, one
# a line). A run's programs can outlive a killed script by seconds while they stop.
cart_run_lives() {
  local d=$1 cwds=$2 pid start _
  pid=$(cat "$d/run.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then return 0; fi
  if [ -f "$d/programs.pid" ]; then
    while read -r pid start _; do
      [[ $pid =~ ^[0-9]+$ ]] || continue
      [ -e "/proc/$pid" ] || continue
      [ -n "$start" ] && [ "$(cart_start_time "$pid")" != "$start" ] && continue
      return 0
    done <"$d/programs.pid"
  fi
  grep -qxF -e "$d" <<<"$cwds" || grep -qF -e "$d/" <<<"$cwds"
}

cart_prune_runs() {
  local keep=$1 d n=0 cwds
  cwds=$(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$cart_runs/*" -printf '%l\n' 2>/dev/null || true)
  while IFS= read -r d; do
    n=$((n + 1))
    [ "$n" -gt "$keep" ] || continue
    # A folder made this moment by another run, which has not written its run.pid yet.
    [ -e "$d/run.pid" ] || [ -n "$(find "$d" -maxdepth 0 -mmin +1 2>/dev/null)" ] || continue
    cart_run_lives "$d" "$cwds" && continue
    # One that cannot be removed (another user's file in it, a full disk) stays: the new run
    # starts all the same.
    rm -rf -- "$d" 2>/dev/null || echo "$(basename "$0"): the old run folder $d could not be removed; left as it is" >&2
  done < <(ls -1dt "$cart_runs"/run-* 2>/dev/null || true)
}

# rollhub's program folder: $dir, with init/ for its configuration and update/Carrum.
cart_make_folder() {
  mkdir -p "$cart_runs" 2>/dev/null || true
  # In a folder every user writes to, another user could have put a link or a folder of
  # their own at this name first: runs go only into a real folder of this user's.
  if [ -L "$cart_runs" ] || [ ! -d "$cart_runs" ] || [ ! -O "$cart_runs" ]; then
    echo "$(basename "$0"): $cart_runs is not a folder of $cart_user's; remove it or set TMPDIR" >&2
    return 1
  fi
  cart_prune_runs "$((cart_keep_runs > 1 ? cart_keep_runs - 1 : 0))"
  dir=$(mktemp -d "$cart_runs/run-$(date +%Y%m%d-%H%M%S)-XXXX")
  echo $$ >"$dir/run.pid"
  mkdir -p "$dir/init" "$dir/update/Carrum"
  # A prepared folder, as on an installed cart: the run count file exists (the first run is
  # still run 1), so rollhub does not report it missing.
  printf 0 >"$dir/runTime.txt"
}

# The motor box rollhub opens: $dir/carrum-tty, a link re-pointed in one step (as udev does),
# so a box that goes away and comes back on another terminal is found behind the same path.
# The simulated box makes it itself (--link) and removes it when it ends; this points it
# elsewhere (an unplugged line).
cart_point_box() {
  ln -sfn "$1" "$dir/carrum-tty.new"
  mv -T "$dir/carrum-tty.new" "$dir/carrum-tty"
}
# The link of a simulated box that could not remove it (killed), while it still leads to that
# box's terminal: a reopen through it could land on a terminal another program got.
cart_unlink_box() {
  local device
  device=$(cat "$dir/carrum/device" 2>/dev/null) || return 0
  if [ -n "$device" ] && [ "$(readlink "$dir/carrum-tty" 2>/dev/null)" = "$device" ]; then rm -f "$dir/carrum-tty"; fi
  return 0
}

# The run's programs start in sessions of their own: the terminal's signals (Ctrl-C, Ctrl-Z,
# a closed terminal) reach only the script, whose stop stands the cart before anything else
# ends. (A child of a script, which runs without job control, is never a process group
# leader, so setsid makes the session in place and $! stays the program's pid.)
# Each is also tied to the script's life: it gets SIGTERM the moment the script ends, however
# it ends (SIGKILL, the OOM killer, a killed process group), and stops as when asked, rollhub
# with its standby frame; the simulated box then waits for rollhub's last frame (its README).

# Runs "$@" in place of the calling shell with a parent-death signal (SIGTERM) tied to the
# script ($$), which must be its parent: only as `cart_exec_tied ... &` from the script's own
# shell, or as the last command of a ( ... ) & subshell of it. setpriv arms the signal before
# the command runs; the check after it stops a start whose parent died before that (the
# signal would never come).
cart_exec_tied() {
  exec setpriv --pdeathsig TERM -- /bin/bash -c '[ "$PPID" = "$1" ] || exit 143; shift; exec "$@"' tied "$$" "$@"
}

# True in the script's own shell, and in a subshell of it while the script runs: the loops of
# the script's helper subshells (which cannot have a parent-death signal) end by it. A
# subshell whose script was killed is handed to init (or a subreaper), so its parent changes.
cart_script_lives() {
  [ "$BASHPID" != "$$" ] || return 0
  cart_read_stat "$BASHPID" || return 1
  [ "${cart_stat[1]}" = "$$" ]
}

# Starts the simulated box (sim_pid) on a new pseudo-terminal, behind the link $dir/carrum-tty,
# its output in $dir/carrum/sim.out; with CARRUM_DEVICE set, names that real port instead (sim_pid empty). Sets carrum_device.
# Extra arguments for the simulated box come from the array box_args, when set.
cart_start_box() {
  sim_pid=""
  if [ -n "${CARRUM_DEVICE:-}" ]; then
    carrum_device=$CARRUM_DEVICE
    return
  fi
  local sim_bin
  sim_bin=$(realpath "$cart_build/sim/carrum-sim/carrum-sim")
  rm -f "$dir/carrum/device"
  # Its output stays in the run folder: a box that ends unasked says why there.
  mkdir -p "$dir/carrum"
  cart_exec_tied setsid "$sim_bin" --dir "$dir/carrum" --device-file "$dir/carrum/device" --link "$dir/carrum-tty" \
    ${box_args[@]+"${box_args[@]}"} </dev/null >"$dir/carrum/sim.out" 2>&1 &
  sim_pid=$!
  cart_record_program "$sim_pid" carrum-sim
  # The device file is written after the link.
  for _ in $(seq 200); do [ -s "$dir/carrum/device" ] && break; sleep 0.05; done
  carrum_device=$dir/carrum-tty
}

# rollhub's init/config.json and init/settings.json from the shipped ones, every path inside
# $dir. The inertial sensor: a simulated chip lying level unless IMU_BUS names a bus device
# (for example /dev/i2c-0); IMU_ENABLE=false leaves it off.
cart_write_rollhub_conf() {
  local imu_enable=${IMU_ENABLE:-true} imu_bus=${IMU_BUS:-sim}
  sed -e "s|@DIR@|$dir|g" -e "s|@CARRUM_DEVICE@|$carrum_device|g" -e "s|@IMU_ENABLE@|$imu_enable|g" \
    -e "s|@IMU_BUS@|$imu_bus|g" \
    rollhub/files/init/config.json >"$dir/init/config.json"
  cp rollhub/files/init/settings.json "$dir/init/settings.json"
}

cart_start_rollhub() {
  cart_exec_tied setsid "$cart_build/rollhub/program/rollhub" --dir "$dir" </dev/null &
  rollhub_pid=$!
  cart_record_program "$rollhub_pid" rollhub
}

# The vision configuration of this run, written to $1: the sample with its FIFOs in rollhub's
# folder (same names as rollhub's defaults), the camera of the chosen scene and the parts that
# scene needs switched on. Reads $scene, $route, $show_display and $vision_imu_bus.
cart_vision_conf() {
  local edits=(-e "s|\"/tmp/|\"$dir/|g" -e "s|\"smbus\": \"sim\"|\"smbus\": $vision_imu_bus|")
  local camera=video backend=''
  case "$scene" in
    walker) camera=synthetic ;;
    hand) camera=synthetic; backend='{"type": "hand"}'
      edits+=(-e '/^  "finger": {/,/"enable"/ s/"enable": false/"enable": true/') ;;
    lens-covered) camera=synthetic; backend='{"type": "lens_covered", "uncovered_seconds": 6, "covered_seconds": 3}'
      edits+=(-e 's/"dim_wink": {"enable": false/"dim_wink": {"enable": true/') ;;
    tape) camera=synthetic; backend='{"type": "tape_scene"}' ;;
    tape-grid) camera=synthetic; backend='{"type": "tape_scene"}'
      # A 3 x 3 floor grid, so the horizontal calibration mode edits the grid. The keys a
      # grid save leaves out of the overlay (it rewrites the section whole) live here.
      edits+=(-e '/^  "camera_projection_surface_location_pixels_mapping": {/,/}/ s/"enable": false/"enable": true, "polyfit_deg": 1, "horizontal_axis_pixels": [80, 320, 560], "vertical_axis_pixels": [60, 240, 420]/') ;;
    road) camera=road ;;
    world)
      # The world's camera in place of the video's backend; the ground-truth person model in
      # place of both CPU detectors with --model truth, with the faults of $truth_options
      # ("&key=value" ..., numbers only). Reads $world and $world_model.
      local wb="{\"type\": \"world\", \"scenario\": \"$world\", \"pose\": \"$dir/world/pose\", \"truth_csv\": \"$dir/world/truth.csv\", \"truth_ring\": \"$dir/world/truth_ring\", \"clock_file\": \"$dir/world/scenario_clock\"}"
      edits+=(-e "s|\"backend\": {\"type\": \"video\"[^}]*}|\"backend\": $wb|")
      if [ "$world_model" = truth ]; then
        local faults=${truth_options:-}
        edits+=(-e "s|\"model\": \"builtin:hog-person-\([a-z0-9]*\)\"|\"model\": \"truth:\1?ring=$dir/world/truth_ring${faults//&/\\&}\"|")
      fi
      ;;
  esac
  edits+=(-e "/^  \"camera\": {/,/\"index\"/ s/\"index\": \"[a-z_]*\"/\"index\": \"$camera\"/")
  [ -z "$backend" ] || edits+=(-e "s|\"backend\": {\"type\": \"synthetic\"}|\"backend\": $backend|")
  $route && edits+=(-e '/^  "road": {/,/"enable"/ s/"enable": false/"enable": true/')
  $show_display && edits+=(-e 's|^  "debug": false,|  "debug": true,|')
  sed "${edits[@]}" config/vision.json >"$1"
}

# The vision service (vision_pid, empty when it is not built), records under $dir/vision/tmp,
# its calibration overlay vision.d.json, its standard output in $dir/vision/host.out.
cart_start_vision() {
  vision_pid=""
  [ -x "$cart_build/vision/loop/host/vision-host" ] || return 0
  mkdir -p "$dir/vision"
  cart_vision_conf "$dir/vision/vision.json"
  cp config/route_map.png "$dir/vision/route_map.png"
  echo '{}' >"$dir/vision/vision.d.json"
  if [ "$scene" = tape-grid ]; then
    # The floor grid's table, as a grid save writes it (its axes are in vision.json).
    cat >"$dir/vision/vision.d.json" <<'GRID'
{
    "camera_projection_surface_location_pixels_mapping": {
        "index": "0",
        "0": {"value": [[[-500, 3000], [0, 3000], [500, 3000]], [[-500, 2200], [0, 2200], [500, 2200]],
                        [[-500, 1400], [0, 1400], [500, 1400]]]}
    }
}
GRID
  fi
  local host_bin
  host_bin=$(realpath "$cart_build/vision/loop/host/vision-host")
  (cd "$dir/vision" && cart_exec_tied setsid "$host_bin" --conf vision.json --overlay vision.d.json </dev/null >"$dir/vision/host.out" 2>&1) &
  vision_pid=$!
  cart_record_program "$vision_pid" vision-host
}

# Waits (up to a minute) until the vision service's controller has started.
cart_wait_vision() {
  for _ in $(seq 600); do
    grep -aqs 'controller startup' "$dir"/vision/tmp/*/*.log && return 0
    cart_script_lives || return 1
    sleep 0.1
  done
  return 1
}

# Writes the command $1 (for example ModeChange:VTK) to rollhub's command FIFO until its run
# log holds $2 (for example "enter VTK") anew, up to 30 s: rollhub passes its mode digit on only
# for a while after a mode entry, and person following needs the box's idle sign.
cart_request() {
  local before
  before=$(grep -ac "$2" "$dir"/rtlog/*.log 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }')
  for _ in $(seq 60); do
    cart_script_lives || return 1
    printf '%s' "$1" >"$dir/rollhub_pipe_input"
    sleep 0.5
    [ "$(grep -ac "$2" "$dir"/rtlog/*.log 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }')" -gt "$before" ] &&
      return 0
  done
  return 1
}

# Reads the calibration replies of kind $1 ("tape" or "person") off the FIFO $2 into the log
# $3, until the script that started it ends, however it ends (or SIGTERM). The vision
# answers every pass, so each run of equal replies is one line: its time and reply written
# when it begins (tail -f shows it at once), then its count (" (x 37)") and the line end when
# another reply comes, none comes for about a second, or the reader ends. A tape reply is one
# character ("1" or "0", written without a line end); a person reply is what one read takes.
# The FIFO is held open for reading and writing, so it never ends and a reply without a line
# end is taken after a short wait. Run it in the background: it holds descriptor 3 and traps
# SIGTERM.
cart_log_replies() {
  local kind=$1 fifo=$2 log=$3 reply="" count=0 quiet=0 chunk
  end_line() {
    [ -n "$reply" ] || return 0
    { if [ "$count" -gt 1 ]; then printf ' (x %d)\n' "$count"; else printf '\n'; fi >>"$log"; } 2>/dev/null || true
    reply="" count=0
  }
  take() {
    if [ "$1" = "$reply" ]; then count=$((count + 1)); return 0; fi
    end_line
    { printf '%s %s calibration reply: %s' "$(date +%T)" "$kind" "$1" >>"$log"; } 2>/dev/null || true
    reply=$1 count=1
  }
  trap 'end_line; exit 0' TERM
  # 0660 whatever the mask: the vision uses no FIFO that other users can write.
  [ -p "$fifo" ] || mkfifo -m 0660 "$fifo" || return 0
  exec 3<>"$fifo"
  while cart_script_lives; do
    # A FIFO deleted and made again (by the vision) is read at its path.
    [ "$fifo" -ef /dev/fd/3 ] || { [ -p "$fifo" ] && exec 3<>"$fifo"; }
    chunk=""
    if ! IFS= read -r -t 0.3 -u 3 chunk && [ -z "$chunk" ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -lt 3 ] || end_line
      continue
    fi
    quiet=0
    if [ "$kind" = tape ]; then
      chunk=${chunk//[[:space:]]/}
      while [ -n "$chunk" ]; do
        take "${chunk:0:1}"
        chunk=${chunk:1}
      done
    else
      take "$chunk"
    fi
  done
  end_line
}

# The key ftok(3) gives for the path $1 and the id $2 (rollhub's segments: ids 60 '<', the
# state record, and 81 'Q', the heartbeat, keyed by its folder).
ftok_key() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1")
  printf '0x%08x' $(((($2 & 0xff) << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)))
}

# ---- reading processes from /proc

# Every descendant of process $1 (children before grandchildren), from one read of /proc.
cart_descendants() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    function walk(p,   n, a, i) { n = split(kids[p], a, " "); for (i = 1; i <= n; i++) { print a[i]; walk(a[i]) } }
    { pid = $1; rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " "); kids[f[2]] = kids[f[2]] " " pid }
    END { walk(root) }'
}

# True while process $1 runs: one that has ended but is not yet reaped (a zombie) has ended.
cart_running() {
  local state
  state=$(stat_rest "/proc/$1/stat" | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Ends process $1 with SIGTERM and, when it still runs $2 seconds later (default 10), with
# SIGKILL, saying so. It never waits without a bound: a stop must end even when a program
# hangs, is stopped (SIGSTOP) or has ended but cannot be reaped yet.
cart_end() {
  local pid=$1 grace=${2:-10} i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    cart_running "$pid" || return 0
    sleep 0.1
  done
  echo "$(label_of "$pid") (pid $pid) still ran ${grace} s after SIGTERM: killed"
  kill -KILL "$pid" 2>/dev/null || true
}

# Ends process $1 and everything it started (TERM to all of them at once), then reaps $1.
cart_stop_tree() {
  local pids
  pids=$(cart_descendants "$1")
  # shellcheck disable=SC2086
  kill -TERM "$1" $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The fields of /proc/PID/stat after the command name (which may hold blanks): $1 is the
# state, $2 the parent, $12 utime, $13 stime, $14 cutime, $15 cstime (in clock ticks).
stat_rest() { sed 's/^.*) //' "$1" 2>/dev/null; }

children_of() {
  local parent=$1 f
  for f in /proc/[0-9]*/stat; do
    [ "$(stat_rest "$f" | cut -d' ' -f2)" = "$parent" ] && basename "$(dirname "$f")"
  done
  true
}

# A process's name; a vision worker's with its kind (its first argument).
label_of() {
  local pid=$1 comm
  comm=$(cat "/proc/$pid/comm" 2>/dev/null || echo '?')
  if [ "$comm" = vision-worker ]; then
    comm="vision-worker $(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 2p)"
  fi
  echo "$comm"
}

# Pss (shared pages divided among every process on the machine that maps them, so other
# programs using the same libraries lower it) and the private part alone, in MB.
pss_of() {
  awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { printf "%.1f %.1f", p / 1024, u / 1024 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo '? ?'
}
