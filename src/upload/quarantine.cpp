#include "upload/quarantine.h"

#include <sys/stat.h>

#include <ctime>

#include "base/fs.h"
#include "base/intake.h"
#include "base/safe_dir.h"

namespace tavo::upload {

bool copyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                      std::chrono::system_clock::time_point now, base::Logger& log,
                      const async::CancelToken& ctx) {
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
  base::Status st =
      base::CopyToNewFile(*src, base::NewFileAt{dir->get(), name, destPath},
                          quarantineCopyMode(src->permissions(), dirModes), ctx.stop_token());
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

std::optional<std::chrono::system_clock::time_point> quarantineStampOf(std::string_view name) {
  // "<stem>_YYYYMMDD-HHMMSS<ext>": the stamp ends where the extension begins.
  constexpr std::size_t kStamp = 15;
  const std::size_t dot = name.rfind('.');
  const std::string_view head = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
  if (head.size() < kStamp + 1 || head[head.size() - kStamp - 1] != '_') return std::nullopt;
  const std::string_view stamp = head.substr(head.size() - kStamp);
  int v[6] = {};
  const std::size_t starts[6] = {0, 4, 6, 9, 11, 13}, lens[6] = {4, 2, 2, 2, 2, 2};
  if (stamp[8] != '-') return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < lens[i]; ++k) {
      const char c = stamp[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  std::tm t{};
  t.tm_year = v[0] - 1900;
  t.tm_mon = v[1] - 1;
  t.tm_mday = v[2];
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  t.tm_isdst = -1;
  const std::time_t secs = std::mktime(&t);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace tavo::upload
