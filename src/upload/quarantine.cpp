#include "upload/quarantine.h"

#include <sys/stat.h>

#include <ctime>

#include "base/fs.h"
#include "base/intake.h"
#include "base/safe_dir.h"

namespace tavo::upload {

bool copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                      std::chrono::system_clock::time_point now, base::Logger& log,
                      const async::CancelToken& ctx, base::CopyProgress* written) {
  if (quarantineDir.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return false;
  }
  const std::string name = quarantineName(filePath, now);
  std::string destPath = base::CleanPath(quarantineDir + "/" + name);
  auto copyFailed = [&](const base::Error& err) {
    std::string error = base::IsCancelled(err) ? ctx.Err().Message() : err.Message();
    log.Error("Failed to copy file to quarantine",
              {{"file", filePath}, {"dest", destPath}, {"error", error}});
    return false;
  };
  // Walked anew for every copy: see the header.
  auto dir = base::OpenDirNoForeignLinks(quarantineDir, base::MissingDirs::Create);
  if (!dir.ok() && base::IsForeignLink(dir.error())) return copyFailed(dir.error());
  if (!dir.ok()) {
    log.Error("Failed to create quarantine directory",
              {{"dir", quarantineDir}, {"error", dir.error().Message()}});
    return false;
  }
  unsigned dirModes = 0;
  auto src = base::WatchedFile::Open(filePath, &dirModes);
  if (!src.ok() && base::IsNotRegularFile(src.error())) {
    base::LogSkippedNotRegular(log, filePath);
    return false;
  }
  if (!src.ok()) return copyFailed(src.error());
  base::Status st = base::CopyToNewFile(*src, base::NewFileAt{dir->get(), name, destPath},
                                        quarantineCopyMode(src->permissions(), dirModes),
                                        ctx.stop_token(), written);
  if (!st.ok()) return copyFailed(st.error());
  log.Info("Copied failed file to quarantine",
           {{"file", filePath}, {"dest", destPath}, {"status", "failed_quarantined_copy"}});
  return true;
}

unsigned quarantineCopyMode(unsigned fileMode, unsigned dirModes) {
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
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "_" + stamp + std::string(ext);
}

std::optional<uint64_t> quarantineStampKey(std::string_view name) {
  // "<stem>_YYYYMMDD-HHMMSS<ext>": the stamp ends where the extension begins.
  constexpr std::size_t kStamp = 15;
  const std::size_t dot = name.rfind('.');
  const std::string_view head = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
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
  t.tm_sec = static_cast<int>(key % 100);
  t.tm_min = static_cast<int>(key / 100 % 100);
  t.tm_hour = static_cast<int>(key / 10000 % 100);
  t.tm_mday = static_cast<int>(key / 1000000 % 100);
  t.tm_mon = static_cast<int>(key / 100000000 % 100) - 1;
  t.tm_year = static_cast<int>(key / 10000000000) - 1900;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::optional<std::chrono::system_clock::time_point> quarantineStampOf(std::string_view name) {
  auto key = quarantineStampKey(name);
  if (!key) return std::nullopt;
  return quarantineStampTime(*key);
}

}  // namespace tavo::upload
