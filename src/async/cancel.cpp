/*
 * Makes the cancellation error from fixed text, without consulting the stop state.
 */
#include "async/cancel.h"

namespace tavo::async {

base::Error CancelToken::Err() const { return base::Error("context canceled"); }

}  // namespace tavo::async
