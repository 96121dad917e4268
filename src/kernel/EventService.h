#pragma once
// Named events: a registry from event key to two ordered observer lists (BEFORE and AFTER).
// The core triggers events at fixed points; add-ons' load hooks subscribe observers. Observers
// receive the event's named arguments (EventArgs) and return nothing; a failure of an observer
// reaches the caller of trigger().
//
// Named arguments are std::any values; records that observers change (argPolicy,
// commandRegistry, parsers) are passed as pointers, so observers write through them.
//
// Functions can be made interceptable: an Interceptable slot is called like the function it
// holds, and attach(event, slot) makes every call trigger the event BEFORE and AFTER the call,
// with a CallContext that observers may read and whose `returnValue` they may set.
//
// Owns the event table. Thread-safety: none by design; events are registered, subscribed and
// triggered on the main thread only.

#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/Errors.h"
#include "kernel/Singleton.h"

namespace qbm::kernel {

enum class EventTiming { BEFORE, AFTER };
std::string_view timingName(EventTiming timing) noexcept;  // "BEFORE", "AFTER"

// A timing as the registry accepts it: absent, the enumeration, or its text in any letter case.
class TimingArg {
 public:
  TimingArg() = default;
  TimingArg(std::nullopt_t) {}                             // NOLINT(google-explicit-constructor)
  TimingArg(EventTiming timing) : timing_(timing) {}       // NOLINT(google-explicit-constructor)
  TimingArg(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  TimingArg(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)

  // Absent stays absent; a text is upper-cased and must then be "BEFORE" or "AFTER", else
  // QbmError "Invalid timing value: '{timing}'. Must be 'BEFORE' or 'AFTER'.".
  std::optional<EventTiming> normalize() const;

 private:
  std::optional<EventTiming> timing_;
  std::optional<std::string> text_;
};

// The named arguments of one trigger.
class EventArgs {
 public:
  EventArgs() = default;
  EventArgs(std::initializer_list<std::pair<const std::string, std::any>> values)
      : values_(values) {}

  void set(std::string name, std::any value) { values_[std::move(name)] = std::move(value); }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const std::any* find(std::string_view name) const;
  // The argument as T; nullptr when absent or of another type.
  template <class T>
  const T* getIf(std::string_view name) const {
    const std::any* value = find(name);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }
  // The argument as T; throws QbmError when absent or of another type.
  template <class T>
  const T& get(std::string_view name) const {
    if (const T* value = getIf<T>(name)) return *value;
    throw QbmError("Event argument '" + std::string(name) + "' is missing or of another type");
  }
  const std::map<std::string, std::any, std::less<>>& values() const noexcept { return values_; }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// An observer: a callable plus the identity that subscribe/unsubscribe/find compare. A plain
// function is its own identity; a stateful callable names its identity with a key.
class Observer {
 public:
  using Function = std::function<void(const EventArgs&)>;
  Observer(void (*function)(const EventArgs&))  // NOLINT(google-explicit-constructor)
      : key_(reinterpret_cast<const void*>(function)), function_(function) {}
  Observer(const void* key, Function function) : key_(key), function_(std::move(function)) {}

  void operator()(const EventArgs& args) const { function_(args); }
  bool operator==(const Observer& other) const noexcept { return key_ == other.key_; }
  const void* key() const noexcept { return key_; }

 private:
  const void* key_;
  Function function_;
};

// What an interceptor hands to the observers of an attached function (as the "context"
// argument, a CallContext*; "sender" is the object for a method, else absent).
struct CallContext {
  std::vector<std::any> args;                           // positional arguments
  std::map<std::string, std::any, std::less<>> kwargs;  // named arguments (none in C++ calls)
  std::string event;                                    // the event key
  std::map<std::string, std::any, std::less<>> bound;   // parameter name → argument
  std::optional<std::any> returnValue;                  // set by a BEFORE observer to skip the call
};

template <class Signature>
class Interceptable;

class EventService : public Singleton<EventService> {
 public:
  // True when the event was new.
  bool registerEvent(const std::string& event);
  // True when it existed; removes the event with both observer lists.
  bool unregister(const std::string& event);
  bool isRegistered(const std::string& event) const;

  // BEFORE observers (timing BEFORE or absent), then AFTER observers (AFTER or absent), each in
  // list order. An unregistered event does nothing.
  void trigger(const std::string& event, const EventArgs& args, const TimingArg& timing = {});

  // Index -1 appends; any other index inserts there (negative counts from the end, clamped).
  // An observer already in the list stays where it is.
  void subscribe(const std::string& event, Observer observer,
                 const TimingArg& timing = EventTiming::AFTER, int index = -1);
  // From the timing's list, or from both when the timing is absent.
  void unsubscribe(const std::string& event, const Observer& observer,
                   const TimingArg& timing = {});
  // Position in the list (BEFORE → BEFORE list, anything else → AFTER list), or -1.
  int find(const std::string& event, const Observer& observer,
           const TimingArg& timing = EventTiming::AFTER) const;

  // Makes `slot` trigger `event` around each call; answers the slot. Throws QbmError
  // "Event '{event}' is not registered yet!" for an unregistered event.
  template <class Signature>
  Interceptable<Signature>& attach(const std::string& event, Interceptable<Signature>& slot);
  // Removes `event` from the slot's chain and rebuilds the rest; throws "'{name}' is not an
  // attached function." or "Event '{event}' is not attached to '{name}'.".
  template <class Signature>
  Interceptable<Signature>& detach(const std::string& event, Interceptable<Signature>& slot);

  // Forgets every event (tests). QBMEvent::registerAll() restores the named events.
  void reset() { events_.clear(); }

  // Registers the program's named events.
  void initialize();

 private:
  friend class Singleton<EventService>;
  EventService() = default;
  struct Lists {
    std::vector<Observer> before;
    std::vector<Observer> after;
  };
  std::map<std::string, Lists, std::less<>> events_;
};

// A replaceable function slot: calls go to the current callable, which attach/detach rebuild
// from the bare function at the bottom of the chain.
template <class R, class... Args>
class Interceptable<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  // `parameterNames` name the arguments in the context; `isMethod` makes the first argument
  // the sender.
  Interceptable(std::string name, std::array<std::string, sizeof...(Args)> parameterNames,
                Function function, bool isMethod = false)
      : name_(std::move(name)),
        parameterNames_(std::move(parameterNames)),
        original_(std::move(function)),
        current_(original_),
        isMethod_(isMethod) {}

  R operator()(Args... args) const { return current_(std::forward<Args>(args)...); }

  const std::string& name() const noexcept { return name_; }
  // The function at the bottom of the chain.
  const Function& original() const noexcept { return original_; }
  // The events of the chain, innermost first; empty for the bare function.
  const std::vector<std::string>& events() const noexcept { return events_; }
  bool isAttached() const noexcept { return !events_.empty(); }

 private:
  friend class EventService;

  void rebuild(EventService& service) {
    current_ = original_;
    for (const auto& event : events_) current_ = wrap(service, event, current_);
  }

  Function wrap(EventService& service, std::string event, Function inner) const {
    return [&service, event = std::move(event), inner = std::move(inner), names = parameterNames_,
            isMethod = isMethod_](Args... args) -> R {
      CallContext context;
      context.event = event;
      [[maybe_unused]] std::size_t i = 0;
      static_cast<void>(names);
      ((context.args.emplace_back(std::any(std::decay_t<Args>(args))),
        context.bound[names[i++]] = context.args.back()),
       ...);
      EventArgs eventArgs{{"context", &context}};
      if (isMethod && !context.args.empty()) eventArgs.set("sender", context.args.front());
      service.trigger(event, eventArgs, EventTiming::BEFORE);
      if (!context.returnValue) {
        if constexpr (std::is_void_v<R>) {
          inner(std::forward<Args>(args)...);
          context.returnValue = std::any();
        } else {
          context.returnValue = std::any(inner(std::forward<Args>(args)...));
        }
      }
      service.trigger(event, eventArgs, EventTiming::AFTER);
      if constexpr (!std::is_void_v<R>) {
        if (const auto* value = std::any_cast<R>(&*context.returnValue)) return *value;
        throw QbmError("An observer of '" + event + "' returned a value of another type");
      }
    };
  }

  std::string name_;
  std::array<std::string, sizeof...(Args)> parameterNames_;
  Function original_;
  Function current_;
  bool isMethod_;
  std::vector<std::string> events_;
};

template <class Signature>
Interceptable<Signature>& EventService::attach(const std::string& event,
                                               Interceptable<Signature>& slot) {
  if (!isRegistered(event)) throw QbmError("Event '" + event + "' is not registered yet!");
  slot.events_.push_back(event);
  slot.rebuild(*this);
  return slot;
}

template <class Signature>
Interceptable<Signature>& EventService::detach(const std::string& event,
                                               Interceptable<Signature>& slot) {
  if (!slot.isAttached()) throw QbmError("'" + slot.name() + "' is not an attached function.");
  auto it = std::find(slot.events_.begin(), slot.events_.end(), event);
  if (it == slot.events_.end()) {
    throw QbmError("Event '" + event + "' is not attached to '" + slot.name() + "'.");
  }
  slot.events_.erase(it);
  slot.rebuild(*this);
  return slot;
}

// An event key and the registry; forwards to EventService with that key.
class Event {
 public:
  explicit Event(std::string key) : key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }
  void subscribe(Observer observer, const TimingArg& timing = EventTiming::AFTER,
                 int index = -1) const {
    EventService::getInstance().subscribe(key_, std::move(observer), timing, index);
  }
  void unsubscribe(const Observer& observer, const TimingArg& timing = {}) const {
    EventService::getInstance().unsubscribe(key_, observer, timing);
  }
  void trigger(const EventArgs& args, const TimingArg& timing = {}) const {
    EventService::getInstance().trigger(key_, args, timing);
  }

 private:
  std::string key_;
};

}  // namespace qbm::kernel
