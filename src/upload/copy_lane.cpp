/*
 * Queues copies and counts them until they end.
 */
#include "upload/copy_lane.h"

#include <utility>

namespace tavo::upload {

bool CopyLane::Post(std::function<void()> copy) {
  // Raised first, or a fast copy could wrap it below zero.
  pending_.fetch_add(1);
  const bool queued = lane_.Post([this, copy = std::move(copy)] {
    copy();
    ended_.fetch_add(1);
    pending_.fetch_sub(1);
  });
  if (!queued) pending_.fetch_sub(1);
  return queued;
}

}  // namespace tavo::upload
