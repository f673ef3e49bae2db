#!/usr/bin/env bash
# The bounded crash test: a cache workload killed with SIGKILL at random
# moments, checked after every kill, with table saves after every change
# (MaxSaveDelayMs 0) and with deferred saves (50 ms), then both with the
# change log (bLogTableChanges), and the deferred one again with reads on the
# calling thread as well. Fails when any cycle finds wrong bytes, a
# key never written, a table naming missing files, a rejected table or a
# failed start-up, or, with saves after every change, an item known stored
# that went missing; then 20 cycles in each save mode on a disk that fills
# up and empties again (--full-disk), where no item saved by a completed
# save may go missing. About 160 cycles, under two minutes of kills
# on two cores; the runs go side by side, one per core.
source "$(dirname "$0")/../preamble.bash"

build_default crash-test
bin=build/default/Reliability/crash-test
make_work crash
start_run immediate "$bin" --cycles 30 --dir "$work/immediate" --save-delay-ms 0
start_run deferred "$bin" --cycles 30 --dir "$work/deferred" --save-delay-ms 50
start_run logged "$bin" --cycles 20 --dir "$work/logged" --save-delay-ms 0 --log-changes
start_run logged-deferred "$bin" --cycles 20 --dir "$work/logged-deferred" --save-delay-ms 50 \
  --log-changes
# Every opt-in at once: the worker copies each write's bytes while the
# workload's reads run on its own thread.
start_run caller-reads "$bin" --cycles 20 --dir "$work/caller-reads" --save-delay-ms 50 \
  --log-changes --caller-reads
# A disk that fills up and empties again: saves fail for a while, then succeed.
start_run full-disk "$bin" --cycles 20 --dir "$work/full-disk" --save-delay-ms 0 --full-disk
start_run full-disk-deferred "$bin" --cycles 20 --dir "$work/full-disk-deferred" \
  --save-delay-ms 50 --full-disk
finish_runs crash
