/*
 * Hands each public upload call on to the UploadRuns member, which does the whole job. The JSON
 * and PDF entry points take the same path and differ only in the BodyKind they pass.
 */
#include "upload/uploader.h"

#include <utility>

namespace tavo::upload {

// The directory name and the settings are moved in, while the executor, timers and log are handed
// on as references: the caller goes on owning those three.
Uploader::Uploader(std::string quarantineDir, async::Executor& executor, async::TimerQueue& timers,
                   base::Logger& log, UploaderSettings settings)
    : runs_(std::move(quarantineDir), executor, timers, log, std::move(settings)) {}

void Uploader::UploadJSON(const async::CancelToken& ctx, std::string filePath,
                          const Destination& dest, OnDone onDone, Places* places) {
  runs_.uploadWithRetry(ctx, std::move(filePath), dest, BodyKind::JSONRecord, std::move(onDone),
                        places);
}

void Uploader::UploadPDF(const async::CancelToken& ctx, std::string filePath,
                         const Destination& dest, OnDone onDone, Places* places) {
  runs_.uploadWithRetry(ctx, std::move(filePath), dest, BodyKind::PDFForm, std::move(onDone),
                        places);
}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir, async::Executor& executor,
                                      async::TimerQueue& timers, base::Logger& log,
                                      UploaderSettings settings) {
  return std::make_unique<Uploader>(std::move(quarantineDir), executor, timers, log,
                                    std::move(settings));
}

}  // namespace tavo::upload
