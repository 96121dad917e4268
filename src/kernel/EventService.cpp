/*
 * Keeps two ordered observer lists, BEFORE and AFTER, for each registered event name, and runs
 * them on trigger. A timing argument may be an EventTiming, a case-insensitive text, or absent. An
 * absent timing means both lists for trigger and unsubscribe, while subscribe requires one.
 * Subscribing an observer already in the list does nothing, and insert positions follow
 * list-insert rules. An event must be registered before anything subscribes to it;
 * QBMEvent::registerAll registers the command-line events.
 */
#include "kernel/EventService.h"

#include <algorithm>
#include <cctype>

#include "kernel/QBMEvent.h"

namespace qbm::kernel {

std::string_view timingName(EventTiming timing) noexcept {
  return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER";
}

// An EventTiming wins over text. "after" and "After" both give AFTER, any other text throws, and
// with neither part the result is nothing.
std::optional<EventTiming> TimingArg::normalize() const {
  if (timing_) return timing_;
  if (!text_) return std::nullopt;
  std::string upper = *text_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "BEFORE") return EventTiming::BEFORE;
  if (upper == "AFTER") return EventTiming::AFTER;
  throw QbmError("Invalid timing value: '" + *text_ + "'. Must be 'BEFORE' or 'AFTER'.");
}

const std::any* EventArgs::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

// Registers on this object: getInstance() would recurse while the instance is being created.
void EventService::initialize() { QBMEvent::registerAll(*this); }

bool EventService::registerEvent(const std::string& event) {
  // try_emplace leaves an existing event and its observers untouched and answers false for it.
  return events_.try_emplace(event).second;
}

bool EventService::unregister(const std::string& event) { return events_.erase(event) > 0; }

bool EventService::isRegistered(const std::string& event) const { return events_.contains(event); }

void EventService::trigger(const std::string& event, const EventArgs& args,
                           const TimingArg& timing) {
  const auto normalized = timing.normalize();
  auto it = events_.find(event);
  if (it == events_.end()) return;
  // Copies: an observer may subscribe or unsubscribe while the event runs.
  if (!normalized || *normalized == EventTiming::BEFORE) {
    const auto observers = it->second.before;
    for (const auto& observer : observers) observer(args);
  }
  if (!normalized || *normalized == EventTiming::AFTER) {
    // Looked up again because a BEFORE observer may have unregistered the event; in that case the
    // AFTER list is skipped.
    it = events_.find(event);
    if (it == events_.end()) return;
    const auto observers = it->second.after;
    for (const auto& observer : observers) observer(args);
  }
}

void EventService::subscribe(const std::string& event, Observer observer, const TimingArg& timing,
                             int index) {
  auto it = events_.find(event);
  if (it == events_.end()) throw QbmError("You must register event '" + event + "' first.");
  const auto normalized = timing.normalize();
  if (!normalized) throw QbmError("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
  auto& list = *normalized == EventTiming::BEFORE ? it->second.before : it->second.after;
  // A second subscription of an observer equal to one already in that list is ignored, whatever
  // index was asked for.
  if (std::find(list.begin(), list.end(), observer) != list.end()) return;
  if (index == -1) {
    list.push_back(std::move(observer));
    return;
  }
  // List insertion semantics: a negative position counts from the end; out of range clamps.
  const auto size = static_cast<long>(list.size());
  // With 3 observers, index -2 inserts at position 1, index -9 clamps to 0 and index 7 clamps to
  // 3, the end.
  long position = index < 0 ? index + size : index;
  position = std::clamp(position, 0L, size);
  list.insert(list.begin() + position, std::move(observer));
}

void EventService::unsubscribe(const std::string& event, const Observer& observer,
                               const TimingArg& timing) {
  auto it = events_.find(event);
  if (it == events_.end()) return;
  const auto normalized = timing.normalize();
  if (!normalized || *normalized == EventTiming::BEFORE) std::erase(it->second.before, observer);
  if (!normalized || *normalized == EventTiming::AFTER) std::erase(it->second.after, observer);
}

int EventService::find(const std::string& event, const Observer& observer,
                       const TimingArg& timing) const {
  auto it = events_.find(event);
  if (it == events_.end()) return -1;
  const auto normalized = timing.normalize();
  // With no timing the comparison is false, so the AFTER list is searched. A result of -1 means
  // the event or the observer is absent.
  const auto& list = normalized == EventTiming::BEFORE ? it->second.before : it->second.after;
  auto position = std::find(list.begin(), list.end(), observer);
  return position == list.end() ? -1 : static_cast<int>(position - list.begin());
}

void QBMEvent::registerAll() { registerAll(EventService::getInstance()); }

// Registering a known event again keeps its observers, so a second call changes nothing.
void QBMEvent::registerAll(EventService& service) {
  for (const Event* event :
       {&cliArgumentsGlobalOptionsRegister, &cliArgumentsCommandsRegister,
        &cliArgumentsShareOptionsRegister, &cliArgumentsGlobalOptionsStore, &cliArgumentsStore}) {
    service.registerEvent(event->key());
  }
}

}  // namespace qbm::kernel
