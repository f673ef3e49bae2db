#!/usr/bin/env bash
# The bounded power-cut test: the crash workload cut off at random file
# system changes on the power-cut double, every state a cut could leave
# checked by the tool's verify and a fresh cache, with bSyncToDisk on and
# table saves after every change (MaxSaveDelayMs 0) and deferred (50 ms),
# then 100 cuts with the change log (bLogTableChanges) and deferred saves,
# and 60 more with reads on the calling thread as well; the runs go side by
# side, one per core.
# Fails on any wrong byte, any item whose save had completed that went
# missing, or any table the checks reject. 200 cuts in each mode, 100 with
# the log and 60 with every opt-in, under two minutes on two cores.
source "$(dirname "$0")/../preamble.bash"

build_default crash-test
bin=build/default/Reliability/crash-test
make_work power-cut
start_run immediate "$bin" --power-cut --sync-to-disk --cycles 200 --dir "$work/immediate" \
  --save-delay-ms 0
start_run deferred "$bin" --power-cut --sync-to-disk --cycles 200 --dir "$work/deferred" \
  --save-delay-ms 50
# The change log's appends are forced the same way: one row with it on.
start_run logged "$bin" --power-cut --sync-to-disk --cycles 100 --dir "$work/logged" \
  --save-delay-ms 50 --log-changes
# Every opt-in at once: the worker copies each write's bytes while the
# workload's reads run on its own thread.
start_run caller-reads "$bin" --power-cut --sync-to-disk --cycles 60 --dir "$work/caller-reads" \
  --save-delay-ms 50 --log-changes --caller-reads
finish_runs power-cut
