/*
 * Copies a file into a flat directory under a name that carries a local-time stamp, and reads the
 * stamp back out of such names. copyToQuarantine reaches the directory first, then opens the
 * source, looks for an equal copy if the file is old enough, and only then writes; each way out of
 * it leaves a log record. Nothing is remembered between calls: what was copied before is known
 * from the directory's names and the data behind them. The code that writes the name, the search
 * and the stamp parser therefore have to agree on one form, split at the last dot.
 */
#include "upload/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "base/fs.h"
#include "base/intake.h"
#include "base/safe_dir.h"

namespace tavo::upload {

namespace {

// Whether `name` is "<stem>_<8 digits>-<6 digits><ext>".
bool copyNameOf(std::string_view name, std::string_view stem, std::string_view ext) {
  constexpr size_t kStamp = 1 + 8 + 1 + 6;
  // The exact length keeps the substr calls below in range and tells similar stems apart: for
  // "incident" and ".json" it is 8 + 16 + 5 = 29, so "incident2_20240131-142501.json" with 30 is
  // refused.
  if (name.size() != stem.size() + kStamp + ext.size()) return false;
  if (name.substr(0, stem.size()) != stem || name.substr(name.size() - ext.size()) != ext) {
    return false;
  }
  std::string_view stamp = name.substr(stem.size(), kStamp);
  for (size_t i = 0; i < kStamp; ++i) {
    const char c = stamp[i];
    // Index 0 is the underscore and index 9 the hyphen between date and time. Digits are not
    // checked against the calendar.
    const bool ok = i == 0 ? c == '_' : i == 9 ? c == '-' : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

int64_t nanosOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A copy already there with the data of `src` (size first, the digest only
// of a copy of the same size, the original's at most once).
std::optional<std::string> sameCopy(const std::string& quarantineDir, const std::string& filePath,
                                    const base::WatchedFile& src, const std::stop_token& stop) {
  // Empty until a copy of the right size turns up. A failed digest is kept as well, so it is not
  // tried again: no candidate can match then, and the caller goes on to make a new copy.
  std::optional<base::Result<base::Sha256Digest>> mine;
  return findQuarantineCopy(
      quarantineDir, filePath,
      [&](const base::WatchedFile& copy) {
        if (copy.size() != src.size()) return false;
        if (!mine) mine = base::DataDigest(src, stop);
        if (!mine->ok()) return false;
        auto theirs = base::DataDigest(copy, stop);
        return theirs.ok() && *theirs == **mine;
      },
      stop);
}

}  // namespace

std::optional<std::string> findQuarantineCopy(
    const std::string& quarantineDir, const std::string& filePath,
    const std::function<bool(const base::WatchedFile&)>& take, const std::stop_token& stop) {
  // The stem and extension as the copy's name takes them (see
  // quarantineName).
  const std::string_view name = base::BaseName(filePath);
  // The last dot decides: "archive.tar.json" gives "archive.tar" and ".json", ".env" gives an
  // empty stem.
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  auto dir = base::OpenDirNoForeignLinks(quarantineDir);
  if (!dir.ok()) return std::nullopt;
  // A second descriptor, opened relative to the directory already reached, because the stream
  // below takes over the one it is given while `dir` keeps its own.
  base::UniqueFd fd(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // On failure the descriptor still belongs to `fd`, which closes it; on success the stream owns
  // it, hence the release before closedir is set up.
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::nullopt;
  (void)fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
  while (const dirent* e = ::readdir(d)) {
    // Being stopped looks like finding nothing.
    if (stop.stop_requested()) break;
    if (!copyNameOf(e->d_name, stem, ext)) continue;
    auto copy = base::WatchedFile::Open(base::CleanPath(quarantineDir + "/" + e->d_name));
    // The first match in readdir's order, which is not sorted by time. The name is copied out
    // before the stream closes, since the entry does not outlive it.
    if (copy.ok() && take(*copy)) return std::string(e->d_name);
  }
  return std::nullopt;
}

std::optional<QuarantineCopy> copyToQuarantine(const std::string& quarantineDir,
                                               const std::string& filePath,
                                               std::chrono::system_clock::time_point now,
                                               base::Logger& log, const async::CancelToken& ctx,
                                               base::CopyProgress* written,
                                               std::chrono::system_clock::time_point onceBefore) {
  if (quarantineDir.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return std::nullopt;
  }
  const std::string name = quarantineName(filePath, now);
  std::string destPath = base::CleanPath(quarantineDir + "/" + name);
  auto copyFailed = [&](const base::Error& err) -> std::optional<QuarantineCopy> {
    std::string error = base::IsCancelled(err) ? ctx.Err().Message() : err.Message();
    log.Error("Failed to copy file to quarantine",
              {{"file", filePath}, {"dest", destPath}, {"error", error}});
    return std::nullopt;
  };
  // Walked anew for every copy: see the header.
  auto dir = base::OpenDirNoForeignLinks(quarantineDir, base::MissingDirs::Create);
  if (!dir.ok() && base::IsForeignLink(dir.error())) return copyFailed(dir.error());
  if (!dir.ok()) {
    log.Error("Failed to create quarantine directory",
              {{"dir", quarantineDir}, {"error", dir.error().Message()}});
    return std::nullopt;
  }
  unsigned dirModes = 0;
  auto src = base::WatchedFile::Open(filePath, &dirModes);
  if (!src.ok() && base::IsNotRegularFile(src.error())) {
    base::LogSkippedNotRegular(log, filePath);
    return std::nullopt;
  }
  if (!src.ok()) return copyFailed(src.error());
  // The default `onceBefore` is the clock's epoch, 0 here, so a file changed since 1970 skips the
  // search and its digests.
  if (src->stamp().ctimeNs < nanosOf(onceBefore)) {
    if (auto same = sameCopy(quarantineDir, filePath, *src, ctx.stop_token())) {
      log.Info("Failed file already in quarantine",
               {{"file", filePath}, {"dest", base::CleanPath(quarantineDir + "/" + *same)}});
      auto at = quarantineStampOf(*same);
      // The time is the one in the found name: a copy stamped 14:24:30 is returned with that time
      // even when `now` is 14:25:01.
      return QuarantineCopy{*same, at ? *at : now};
    }
  }
  base::Status st = base::CopyToNewFile(*src, base::NewFileAt{dir->get(), name, destPath},
                                        quarantineCopyMode(src->permissions(), dirModes),
                                        ctx.stop_token(), written);
  if (!st.ok()) return copyFailed(st.error());
  log.Info("Copied failed file to quarantine",
           {{"file", filePath}, {"dest", destPath}, {"status", "failed_quarantined_copy"}});
  return QuarantineCopy{name, now};
}

unsigned quarantineCopyMode(unsigned fileMode, unsigned dirModes) {
  // Drops execute bits and write for group and others: 0777 becomes 0644. With `dirModes` 0750
  // others cannot search the path, so the result is 0640.
  unsigned mode = 0644 & fileMode;
  if ((dirModes & S_IXGRP) == 0) mode &= ~static_cast<unsigned>(S_IRGRP);
  if ((dirModes & S_IXOTH) == 0) mode &= ~static_cast<unsigned>(S_IROTH);
  return mode;
}

std::string quarantineName(std::string_view filePath, std::chrono::system_clock::time_point t) {
  std::string_view name = base::BaseName(filePath);
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  // The widths of 8 and 6 digits are counted on by copyNameOf and quarantineStampKey; a change
  // here has to be made there too.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "_" + stamp + std::string(ext);
}

std::optional<uint64_t> quarantineStampKey(std::string_view name) {
  // "<stem>_YYYYMMDD-HHMMSS<ext>": the stamp ends where the extension begins.
  constexpr std::size_t kStamp = 15;
  const std::size_t dot = name.rfind('.');
  const std::string_view head = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
  // The size test comes first so that the index cannot wrap below zero. An empty stem passes:
  // "_20240131-142501" is exactly 16 long.
  if (head.size() < kStamp + 1 || head[head.size() - kStamp - 1] != '_') return std::nullopt;
  const std::string_view stamp = head.substr(head.size() - kStamp);
  if (stamp[8] != '-') return std::nullopt;
  uint64_t key = 0;
  for (std::size_t k = 0; k < kStamp; ++k) {
    if (k == 8) continue;
    const char c = stamp[k];
    if (c < '0' || c > '9') return std::nullopt;
    key = key * 10 + static_cast<uint64_t>(c - '0');
  }
  return key;
}

std::chrono::system_clock::time_point quarantineStampTime(uint64_t key) {
  std::tm t{};
  // Fields are peeled off from the right: 20240131142501 gives second 1, minute 25, hour 14, day
  // 31, month 0 and year 124, as std::tm counts them.
  t.tm_sec = static_cast<int>(key % 100);
  t.tm_min = static_cast<int>(key / 100 % 100);
  t.tm_hour = static_cast<int>(key / 10000 % 100);
  t.tm_mday = static_cast<int>(key / 1000000 % 100);
  t.tm_mon = static_cast<int>(key / 100000000 % 100) - 1;
  t.tm_year = static_cast<int>(key / 10000000000) - 1900;
  // Lets mktime work out whether daylight saving applied; 0 would put summer stamps off by the
  // shift. mktime also carries fields over instead of refusing them, so 32 January becomes 1
  // February.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::optional<std::chrono::system_clock::time_point> quarantineStampOf(std::string_view name) {
  auto key = quarantineStampKey(name);
  if (!key) return std::nullopt;
  return quarantineStampTime(*key);
}

}  // namespace tavo::upload
