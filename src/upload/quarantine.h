// The quarantine copy of a file that could not be sent: the operator finds
// it there, named with the time it failed, while the original stays where
// it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async/cancel.h"
#include "base/intake.h"
#include "base/log.h"

namespace tavo::upload {

/// A quarantine copy: its name in the quarantine directory and the moment
/// in that name.
struct QuarantineCopy {
  std::string name;
  std::chrono::system_clock::time_point at;
};

/// Copies `filePath` into `quarantineDir` as quarantineName(filePath, now)
/// and logs the outcome on `log`; does nothing but log INFO "Quarantine
/// disabled, keeping failed file in original directory" when quarantine is
/// disabled (empty directory).
///
/// The quarantine directory (and any missing parent, made with mode 0755)
/// is reached anew for every copy by base::OpenDirNoForeignLinks, and the
/// copy is made and renamed relative to it: a symbolic link that a user
/// other than root put in its path is never followed, and a directory the
/// operator renamed and made anew gets the next copy. The copy keeps the
/// record's holes, is not started when its data would not fit in the free
/// space, gets quarantineCopyMode (from the record's mode and the modes of
/// the directories its walk passed), and stops (leaving nothing) when
/// `ctx` is cancelled. Records:
/// ERROR "Failed to create quarantine directory" (`dir`, `error`) when a
/// directory cannot be made or is not one; ERROR "Failed to copy file to
/// quarantine" (`file`, `dest`, `error`) for a refused link, a full file
/// system or any other failure of the copy (`error` "context canceled"
/// when cancelled); WARN "Skipping file that is not a regular file" when
/// the entry is no longer one; INFO "Copied failed file to quarantine" on
/// success. Returns the copy made. `written`, when given, grows as the
/// copy's data is written (see base::CopyToNewFile).
///
/// One copy of a version: a file last changed before `onceBefore` may have
/// been copied already by an earlier run (a daemon that crashed sends
/// again what it sent in its last moments), so when a copy of it with the
/// same data is there (findQuarantineCopy) none is made: INFO "Failed file
/// already in quarantine" (`file`, `dest`), and that copy is returned. The
/// default looks for none, at no cost. Any thread; blocks while it copies.
std::optional<QuarantineCopy> copyToQuarantine(
    const std::string& quarantineDir, const std::string& filePath,
    std::chrono::system_clock::time_point now, base::Logger& log,
    const async::CancelToken& ctx = {}, base::CopyProgress* written = nullptr,
    std::chrono::system_clock::time_point onceBefore = {});

/// The first copy of `filePath` in `quarantineDir` (a name of
/// quarantineName's form for it) that `take`, given it opened (no link
/// followed), accepts; none when the directory cannot be read or none is
/// taken. Reads the directory once, by name only until a name fits.
std::optional<std::string> findQuarantineCopy(
    const std::string& quarantineDir, const std::string& filePath,
    const std::function<bool(const base::WatchedFile&)>& take, const std::stop_token& stop = {});

/// The mode a quarantine copy gets (less the file-creation mask): the
/// record's own read and write bits within 0644, less the read bit of group
/// or others when a directory on the record's path (`dirModes`: the bits
/// every one of them has) does not let that class search it. The copy is
/// never readable by more users than the record: a 0644 record in a 0700
/// directory gives a 0600 copy.
unsigned quarantineCopyMode(unsigned fileMode, unsigned dirModes);

/// The quarantine copy's name for `filePath` at local time `t`:
/// "incident_20240131-142501.json" for ".../incident.json".
std::string quarantineName(std::string_view filePath, std::chrono::system_clock::time_point t);

/// The moment in a copy's name made by quarantineName (to the second, local
/// time); none for a name not of that form.
std::optional<std::chrono::system_clock::time_point> quarantineStampOf(std::string_view name);

/// The same moment as the number YYYYMMDDHHMMSS, which orders names by
/// time without working out the time zone (for many names at once), and
/// the moment of such a number.
std::optional<uint64_t> quarantineStampKey(std::string_view name);
std::chrono::system_clock::time_point quarantineStampTime(uint64_t key);

}  // namespace tavo::upload
