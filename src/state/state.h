// What the daemon keeps between runs, in its state directory
// (/var/lib/tavo-connect, root's, mode 0700): the redelivery list
// (redelivery.log, see StateFile), the watch mark (watch.mark, see
// WatchMark) and the trace of a first start (watch.mark.started). The
// redelivery logic and the catch-up use it; nothing else writes there.
// The runtime directory (/run/tavo-connect, a tmpfs, root's, mode 0700)
// holds the watch mark's copy for this boot while the disk refuses it.
//
// The rules every file here keeps:
//
// A full disk. A write that fails leaves the file as it was (an append is
// cut back, a whole-file replacement removes its temporary file) and is
// tried again later, with one ERROR for the spell and one INFO when a write
// works again. What is waiting is kept in memory meanwhile; removing a file
// needs no space and is always tried. A first start leaves an empty file
// (an inode, no data) before its first mark, so that a start after a
// first mark that could not be written is not taken for a first start: it
// says so (ERROR) and catches up since boot (within the boot, from the
// mark's copy: see below).
//
// A read-only disk (an SD card going bad). Every write fails, and is told
// and tried again as for a full disk. A watch mark the disk refuses (full
// or read-only) is written to the runtime directory instead (the ERROR
// names that copy as `kept`), and a start in the same boot counts that
// copy: a restart catches up since the last mark, not since the old one on
// the disk. After a reboot the disk's old mark counts again. The
// redelivery list waits in memory only: while it is ahead of its file no
// mark is written anywhere, so a record it holds is caught up from the
// last mark at the next start rather than passed by a newer one.
//
// A power cut. Every creation, rename and removal is followed by a sync of
// the directory; a file replaced whole is written to a temporary file,
// synced and renamed (the old one or the new one survives, never a mix);
// the list's lines are checksummed, a torn or damaged line is skipped, and
// no line longer than an entry can give is ever held (bounded memory for a
// torn tail of any size). A line lost from the list costs at most a record
// sent again, never one lost: what names a record's quarantine copy is
// kept in its queue line, and when that line is lost the copy is found by
// its name's form and bytes.
//
// The clock and the zone. Nothing kept depends on the zone: copies are
// named once, in the zone of the moment, and that name is kept. The mark is
// wall-clock time with the boot it was written in
// (/proc/sys/kernel/random/boot_id): a mark ahead of the clock, or from
// another boot (whose first records may carry times from a clock still
// behind at boot), widens the next catch-up instead of skipping records;
// what that costs is bounded by BootClockLag (see daemon/watch_progress.h).
//
// Something not ours in a file's place (a directory, a link, another
// user's file) is renamed aside ("<name>.unreadable-<local time>") with one
// record, so that the next write works; a directory of another user is
// refused as a whole.
#pragma once

#include "state/state_dir.h"
#include "state/state_file.h"
#include "state/watch_mark.h"
