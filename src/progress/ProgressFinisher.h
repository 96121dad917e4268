#pragma once
// Closes a transfer's progress display on every way out of a scope. The display lives in a
// caller's `std::unique_ptr<Progress>` slot that may be refilled meanwhile (a bar restarted for a
// new size), so the guard holds the slot, not the bar. Leaving the scope by an exception or a
// Ctrl+C closes the bar as cut short; complete() closes it filled to the total.
//
// Thread-safety: the thread that owns the slot.

#include <memory>

#include "progress/Progress.h"

namespace qbm::progress {

// Closes the bar in `slot` (filled to the total when `complete`) and empties the slot.
void finishProgress(std::unique_ptr<Progress>& slot, bool complete);

class ProgressFinisher {
 public:
  // `owns` false: a caller further out owns the display and finishes it; the guard does nothing.
  explicit ProgressFinisher(std::unique_ptr<Progress>& slot, bool owns = true)
      : slot_(slot), owns_(owns) {}
  ~ProgressFinisher() {
    if (owns_) finishProgress(slot_, false);
  }
  ProgressFinisher(const ProgressFinisher&) = delete;
  ProgressFinisher& operator=(const ProgressFinisher&) = delete;

  // The transfer is done: closes the bar filled to the total.
  void complete() {
    if (owns_) finishProgress(slot_, true);
    owns_ = false;
  }

 private:
  std::unique_ptr<Progress>& slot_;
  bool owns_;
};

}  // namespace qbm::progress
